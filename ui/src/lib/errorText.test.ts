import { expect, it } from 'vitest';
import { MAX_SHOWN, clampText, errorText } from './errorText';

it('shows the message of an error object and any other rejection as text', () => {
  const cases: Array<[unknown, string]> = [
    [{ code: 'invalid', message: 'unknown target "Notes"' }, 'unknown target "Notes"'],
    ['Command notes_lst not found', 'Command notes_lst not found'],
    [new Error('broken'), 'broken'],
    [42, '42'],
    [null, 'null'],
    [{ code: 'x' }, '[object Object]'],
  ];
  for (const [input, text] of cases) expect(errorText(input)).toBe(text);
});

it('cuts a long text to its cap with an ellipsis, never inside a character', () => {
  const cases: Array<[string, number, string]> = [
    ['down', 5, 'down'],
    ['abcde', 5, 'abcde'],
    ['abcdef', 5, 'abcd…'],
    ['abc\u{1F600}\u{1F600}', 5, 'abc…'],
    ['ab\u{1F600}\u{1F600}', 5, 'ab\u{1F600}…'],
  ];
  for (const [text, max, expected] of cases) expect(clampText(text, max)).toBe(expected);
  const shown = errorText({ code: 'network', message: 'e'.repeat(10_000_000) });
  expect(shown).toBe(`${'e'.repeat(MAX_SHOWN - 1)}…`);
});
