// What a key event names for the program's shortcuts, the same on every keyboard layout.

// The letter or digit of a key event, upper case: the one the user's layout gives the key, so a shortcut follows
// the key caps on Dvorak, AZERTY or QWERTZ. Where the layout gives a letter of another script (Cyrillic, Greek),
// or a symbol on the digit row (AZERTY unshifted, any layout shifted), the physical key's letter or digit.
export function keyLetter(event: KeyboardEvent): string | null {
  if (/^[a-z0-9]$/i.test(event.key)) return event.key.toUpperCase();
  const digit = /^Digit([0-9])$/.exec(event.code);
  if (digit) return digit[1];
  const letter = /^Key([A-Z])$/.exec(event.code);
  return letter && /^\p{L}$/u.test(event.key) ? letter[1] : null;
}

// Whether an input method is composing text with this key (Japanese, Chinese): its Enter confirms the text and is
// not the page's. WebKit reports some of these presses only by the key code 229.
export function composing(event: KeyboardEvent): boolean {
  return event.isComposing || event.keyCode === 229;
}
