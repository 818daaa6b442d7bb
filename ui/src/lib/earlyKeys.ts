import { useLayoutEffect } from 'react';

// A window shows once its page has loaded, but the page draws its view only after the language has started, a
// moment later: a popup brought up by a hotkey is typed into at once, and the keys of that moment would land on
// an empty page. They are kept from the start of the page until its view is drawn, for the view's field to take.

let kept = '';
let keeping = false;

// Text keys only: a key with Ctrl, Alt or Meta, or a named one (Enter, Escape, arrows), is a command to a view
// that was not there to take it.
function keep(event: KeyboardEvent): void {
  if (event.isComposing || event.ctrlKey || event.altKey || event.metaKey || [...event.key].length !== 1) return;
  kept += event.key;
}

export function keepEarlyKeys(): void {
  if (keeping) return;
  keeping = true;
  window.addEventListener('keydown', keep, true);
}

// The text typed since keepEarlyKeys, once: keeping ends with the first taker.
export function takeEarlyKeys(): string {
  if (keeping) window.removeEventListener('keydown', keep, true);
  keeping = false;
  const text = kept;
  kept = '';
  return text;
}

// Hands the keys typed before the view was drawn to `take`, when the view is drawn.
export function useEarlyKeys(take: (text: string) => void): void {
  useLayoutEffect(() => {
    const text = takeEarlyKeys();
    if (text !== '') take(text);
    // Once, when the view is drawn.
  }, []);
}
