const MAC_SYMBOLS: ReadonlyArray<[string, string]> = [
  ['Ctrl', '⌃'],
  ['Alt', '⌥'],
  ['Shift', '⇧'],
  ['Super', '⌘'],
];

// Whether the page runs on a Mac, by what its user agent says.
export function namesMac(userAgent: string = navigator.userAgent): boolean {
  return /Macintosh|Mac OS X/.test(userAgent);
}

// How an accelerator such as "Super+Alt+N" is shown to the user on the desktop the page runs on.
export function acceleratorText(accel: string, userAgent: string = navigator.userAgent): string {
  if (namesMac(userAgent)) {
    const parts = accel.split('+');
    const key = parts.pop() ?? '';
    const symbols = MAC_SYMBOLS.filter(([name]) => parts.includes(name)).map(([, symbol]) => symbol);
    return symbols.join('') + key;
  }
  if (/Windows/.test(userAgent)) return accel.replace(/\bSuper\b/g, 'Win');
  return accel;
}

// Whether an accelerator is one that Vietnamese input methods (Unikey, Bamboo) swallow while the user types:
// Super and Shift with a letter, and neither Alt nor Ctrl.
export function swallowedByInputMethods(accel: string): boolean {
  const parts = accel.split('+');
  const key = parts.pop() ?? '';
  return /^[A-Za-z]$/.test(key) && parts.includes('Super') && parts.includes('Shift') &&
    !parts.includes('Alt') && !parts.includes('Ctrl');
}
