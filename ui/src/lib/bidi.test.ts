import { expect, it } from 'vitest';
import { showControls } from './bidi';

it('shows each bidirectional control as its code point and leaves every other character alone', () => {
  const cases: Array<[string, string]> = [
    ['invoice\u202efdp.exe', 'invoice⟨U+202E⟩fdp.exe'],
    ['\u202a\u202b\u202c\u202d', '⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩'],
    ['a\u2066b\u2067c\u2068d\u2069', 'a⟨U+2066⟩b⟨U+2067⟩c⟨U+2068⟩d⟨U+2069⟩'],
    // The marks and joiners next to them are text that right-to-left writing needs.
    ['\u200e\u200f\u061c\u200d\u2065\u206a', '\u200e\u200f\u061c\u200d\u2065\u206a'],
    ['مرحبا world', 'مرحبا world'],
  ];
  for (const [text, shown] of cases) expect(showControls(text), JSON.stringify(text)).toBe(shown);
});
