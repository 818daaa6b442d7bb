import { expect, it } from 'vitest';
import { keyLetter } from './keys';

it('names the key as the layout gives it, or by its place where the layout gives no Latin letter or digit', () => {
  const cases: Array<[string, string, string | null]> = [
    // key, code, letter
    ['p', 'KeyP', 'P'],
    ['P', 'KeyP', 'P'],
    ['z', 'KeyY', 'Z'], // German QWERTZ
    ['p', 'KeyR', 'P'], // Dvorak
    ['з', 'KeyP', 'P'], // Russian
    ['π', 'KeyP', 'P'], // Greek
    ['&', 'Digit1', '1'], // French AZERTY, unshifted
    ['!', 'Digit1', '1'],
    ['ö', 'Semicolon', null],
    ['s', 'Semicolon', 'S'], // Dvorak
    ["'", 'KeyQ', null], // Dvorak
    ['Enter', 'Enter', null],
  ];
  for (const [key, code, letter] of cases) {
    expect(keyLetter(new KeyboardEvent('keydown', { key, code })), `${key} ${code}`).toBe(letter);
  }
});

