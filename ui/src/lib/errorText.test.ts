import { expect, it } from 'vitest';
import { errorText } from './errorText';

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
