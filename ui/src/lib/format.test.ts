import { afterEach, expect, it } from 'vitest';
import { applyLanguage } from '../i18n';
import { installFakeBridge } from '../test/fakeBridge';
import { relativeTime } from './format';
import { acceleratorText } from './accelerator';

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

it('shows accelerators the way each desktop writes them', () => {
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15';
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15';
  const cases: Array<[string, string, string]> = [
    ['Super+Alt+N', mac, '⌥⌘N'],
    ['Shift+Ctrl+Super+V', mac, '⌃⇧⌘V'],
    ['Super+Alt+N', windows, 'Win+Alt+N'],
    ['Super+Alt+N', linux, 'Super+Alt+N'],
  ];
  for (const [accel, agent, text] of cases) expect(acceleratorText(accel, agent)).toBe(text);
});
