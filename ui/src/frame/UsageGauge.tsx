import './usageGauge.css';

// A ring gauge of a percentage, shared by the AI and system tabs: a track circle and an arc from 12 o'clock
// clockwise, its colour by how close the value is to full.
export type GaugeLevel = 'none' | 'ok' | 'warn' | 'high';

export function gaugeLevel(percent: number | null): GaugeLevel {
  if (percent === null) return 'none';
  const shown = Math.min(100, Math.max(0, percent));
  if (shown >= 85) return 'high';
  if (shown >= 60) return 'warn';
  return 'ok';
}

export interface UsageGaugeProps {
  percent: number | null;
  size?: number;
  stroke?: number;
}

export function UsageGauge({ percent, size = 76, stroke = 8 }: UsageGaugeProps) {
  const r = (size - stroke) / 2;
  const c = 2 * Math.PI * r;
  const shown = percent === null ? 0 : Math.min(100, Math.max(0, percent));
  const text = percent === null ? '–' : `${Math.round(shown)}%`;
  const centre = size / 2;
  return (
    <svg
      className={`usage-gauge ${gaugeLevel(percent)}`}
      width={size}
      height={size}
      viewBox={`0 0 ${size} ${size}`}
      role="img"
      aria-label={percent === null ? '-' : text}
    >
      <circle className="usage-gauge-track" cx={centre} cy={centre} r={r} strokeWidth={stroke} fill="none" />
      <circle
        className="usage-gauge-fill"
        cx={centre}
        cy={centre}
        r={r}
        strokeWidth={stroke}
        fill="none"
        strokeLinecap="round"
        strokeDasharray={`${(shown / 100) * c} ${c}`}
        transform={`rotate(-90 ${centre} ${centre})`}
      />
      <text
        className="usage-gauge-text"
        x="50%"
        y="50%"
        dominantBaseline="central"
        textAnchor="middle"
        fontSize={0.24 * size}
        fontWeight="bold"
      >
        {text}
      </text>
    </svg>
  );
}
