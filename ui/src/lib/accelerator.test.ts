import { expect, it } from 'vitest';
import { acceleratorText } from './accelerator';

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
