import { afterEach, expect, it } from 'vitest';
import { applyLanguage } from './runtime';
import { installFakeBridge } from '../test/fakeBridge';
import { relativeTime } from './format';

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const MIN = 60_000;
const DAY = 24 * 60 * MIN;

afterEach(async () => {
  await applyLanguage('en', 'auto');
});

it('picks the largest unit that fits and says "just now" under a minute', () => {
  const cases: Array<[number, string]> = [
    [-30_000, 'just now'],
    [59_999, 'just now'],
    [-MIN, '1 minute ago'],
    [-100 * MIN, '2 hours ago'],
    [-DAY, 'yesterday'],
    [2 * DAY, 'in 2 days'],
    [-7 * DAY, 'last week'],
    [-45 * DAY, 'last month'],
    [-400 * DAY, 'last year'],
  ];
  for (const [diff, text] of cases) expect(relativeTime(NOW + diff, NOW), String(diff)).toBe(text);
});

it('follows the UI language', async () => {
  installFakeBridge();
  await applyLanguage('vi', 'vi');
  expect(relativeTime(NOW - 30_000, NOW)).toBe('vừa xong');
  expect(relativeTime(NOW - 3 * DAY, NOW)).toBe(new Intl.RelativeTimeFormat('vi-VN', { numeric: 'auto' }).format(-3, 'day'));
});
