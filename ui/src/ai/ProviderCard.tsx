import type { ProviderUsage, RingChoice } from '../lib/bridge';
import { useI18n } from '../i18n';
import { UsageGauge } from '../frame/UsageGauge';
import { platformOf } from '../lib/platform';
import { errorInfo, longTime, shortTime, timeLeft, windowName } from './logic';

const ON_TOP_BAR = { linux: 'ai.onTopBar', win: 'ai.onTopBar.win', mac: 'ai.onTopBar.mac' } as const;

export interface ProviderCardProps {
  entry: ProviderUsage;
  // The window the tray ring shows, when the ring is on.
  ring: RingChoice | null;
  now: number;
}

export function ProviderCard({ entry, ring, now }: ProviderCardProps) {
  const { t } = useI18n();
  const error = errorInfo(entry);
  const gauges = entry.windows.filter((w) => w.usedPercent !== null);
  const lines = entry.windows.filter((w) => w.usedPercent === null);
  const lineValue = (id: string, detail: string | null) => {
    if (id === 'quota_hit') return entry.asOf === null ? '–' : shortTime(entry.asOf);
    if (id === 'extra_off') return t('ai.off');
    return detail ?? '–';
  };
  return (
    <section className="ai-card">
      <header className="ai-card-head">
        <h3>{entry.name}</h3>
        {entry.plan !== null && entry.plan !== '' && <span className="badge">{entry.plan}</span>}
        <span className="ai-card-source">
          {entry.source === 'live' ? (
            <span className="badge ai-live" title={t('ai.live')}>
              <span className="ai-live-dot" />
              {t('ai.live')}
            </span>
          ) : (
            entry.asOf !== null && (
              <span className="badge" title={t('ai.local', { time: longTime(entry.asOf) })}>
                {shortTime(entry.asOf)}
              </span>
            )
          )}
        </span>
      </header>
      {error &&
        (error.muted ? (
          <p className="muted small ai-card-note">{error.text}</p>
        ) : (
          <div className="banner error">{error.text}</div>
        ))}
      {gauges.length > 0 && (
        <div className="ai-gauges">
          {gauges.map((w, index) => {
            const shown = ring !== null && ring.provider === entry.provider && ring.window === w.id;
            return (
              <div
                key={`${w.id}-${index}`}
                className={shown ? 'ai-gauge ai-gauge-ring' : 'ai-gauge'}
                title={shown ? t(ON_TOP_BAR[platformOf()]) : undefined}
              >
                <UsageGauge percent={w.usedPercent} size={80} />
                <div className="ai-gauge-name">{windowName(w)}</div>
                {w.resetsAt !== null && (
                  <>
                    <div className="small">{t('ai.resetsIn', { left: timeLeft(w.resetsAt - now) })}</div>
                    <div className="muted small">{shortTime(w.resetsAt)}</div>
                  </>
                )}
                {w.detail !== null && <div className="muted small">{w.detail}</div>}
              </div>
            );
          })}
        </div>
      )}
      {lines.map((w, index) => (
        <div key={`${w.id}-${index}`} className="ai-line">
          <span>{windowName(w)}</span>
          <span className="muted">{lineValue(w.id, w.detail)}</span>
        </div>
      ))}
    </section>
  );
}
