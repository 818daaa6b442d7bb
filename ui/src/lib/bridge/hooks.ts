import { useEffect, useRef } from 'react';
import { commandApi } from './commands';
import { listen } from './events';
import { windowCall, windowLabel } from './transport';
import type { WindowShown } from './types';

export function hideWindow(): Promise<void> {
  return windowCall<void>('hide');
}

// Whether the window has the keyboard focus as the user sees it: a keyboard grab of another program (a desktop
// shell's Super key) makes the page lose the focus for its time, while the window keeps it.
export function windowHasFocus(): Promise<boolean> {
  return windowCall<boolean>('has_focus');
}

// The callback lives in a ref so that a re-render with a new function does not unsubscribe and subscribe again:
// an event delivered between those two steps would otherwise be lost.
export function useCoreEvent(name: string, callback: () => void): void {
  const ref = useRef(callback);
  ref.current = callback;
  useEffect(() => listen(name, () => ref.current()), [name]);
}

const FOCUS_REPORT_DELAY_MS = 50;

export function useWindowShown(
  onShown: (payload: WindowShown) => void,
  getInput?: () => HTMLElement | null | undefined,
): void {
  const shownRef = useRef(onShown);
  shownRef.current = onShown;
  const inputRef = useRef(getInput);
  inputRef.current = getInput;

  useEffect(() => {
    // Every show gets its own report, so pending frames and timers are only dropped when the view goes away.
    const frames = new Set<number>();
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const stop = listen('window://shown', (raw) => {
      const payload = raw as WindowShown;
      shownRef.current(payload);
      const frame = requestAnimationFrame(() => {
        frames.delete(frame);
        const input = inputRef.current?.() ?? null;
        input?.focus();
        const timer = setTimeout(() => {
          timers.delete(timer);
          commandApi
            .focusReport({
              label: windowLabel(),
              documentFocused: document.hasFocus(),
              inputFocused: input !== null && document.activeElement === input,
              sentAtMs: payload.sentAtMs,
              shownAtMs: payload.shownAtMs,
            })
            .catch(() => {});
        }, FOCUS_REPORT_DELAY_MS);
        timers.add(timer);
      });
      frames.add(frame);
    });
    return () => {
      stop();
      frames.forEach(cancelAnimationFrame);
      timers.forEach(clearTimeout);
    };
  }, []);
}

export function useEscapeToHide(): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') void hideWindow().catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
