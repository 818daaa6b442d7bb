import { render, screen } from '@testing-library/react';
import { expect, it } from 'vitest';
import { UsageGauge, gaugeLevel } from './UsageGauge';

it('levels a percentage by how close it is to full', () => {
  const cases: Array<[number | null, string]> = [
    [null, 'none'], [-3, 'ok'], [59.99, 'ok'], [60, 'warn'], [84.9, 'warn'], [85, 'high'], [140, 'high'],
  ];
  for (const [percent, level] of cases) expect(gaugeLevel(percent), String(percent)).toBe(level);
});

it('draws the share of the circle and the rounded percentage', () => {
  const cases: Array<[number | null, string, number]> = [[null, '-', 0], [62.5, '63%', 0.625], [150, '100%', 1]];
  for (const [percent, label, share] of cases) {
    const { unmount } = render(<UsageGauge percent={percent} size={80} stroke={8} />);
    const gauge = screen.getByRole('img', { name: label });
    const c = 2 * Math.PI * 36;
    const [drawn, gap] = (gauge.querySelector('.usage-gauge-fill')?.getAttribute('stroke-dasharray') ?? '')
      .split(' ').map(Number);
    expect(drawn, label).toBeCloseTo(share * c, 6);
    expect(gap, label).toBeCloseTo(c, 6);
    expect(gauge.textContent, label).toBe(percent === null ? '–' : label);
    unmount();
  }
});
