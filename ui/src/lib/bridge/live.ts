import { useCallback, useEffect, useRef } from 'react';
import { isWindowVisible } from './hooks';

// Whether the view is still mounted. Answers that arrive after the view was left have nowhere to go.
export function useMounted(): () => boolean {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return useCallback(() => mounted.current, []);
}

export interface LiveReadOptions {
  // Changes each time the window is shown or switched to the view; each change reads again.
  shownSignal?: number;
  // Read again this often while the window is visible. A hidden window keeps its timer but reads nothing, so a
  // session that lives in the tray costs no work.
  pollMs?: number;
}

// Keeps a view's data current: one read when mounted, one for every change of `shownSignal`, and one every `pollMs`
// while the window is visible; nothing once the view is unmounted. The read handles its own failures.
export function useLiveRead(read: () => Promise<void> | void, { shownSignal, pollMs }: LiveReadOptions = {}): void {
  const mounted = useMounted();
  // A new read function on each render must not count as a reason to read.
  const readRef = useRef(read);
  readRef.current = read;

  useEffect(() => {
    void readRef.current();
  }, [shownSignal]);

  useEffect(() => {
    if (pollMs === undefined) return;
    const timer = setInterval(() => {
      isWindowVisible().then(
        (visible) => {
          if (visible && mounted()) void readRef.current();
        },
        () => {},
      );
    }, pollMs);
    return () => clearInterval(timer);
  }, [pollMs, mounted]);
}

// Calls `tick` every `ms` while the page is visible and `active`. A hidden page's timer stops, so a window that
// lives in the tray costs no wake-ups; showing the page ticks at once and starts the timer anew, so what it shows
// is current the moment it is seen.
export function useVisibleInterval(tick: () => void, ms: number, active = true): void {
  const tickRef = useRef(tick);
  tickRef.current = tick;

  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const start = () => {
      timer = setInterval(() => tickRef.current(), ms);
    };
    const follow = () => {
      if (document.visibilityState === 'visible') {
        if (timer !== undefined) return;
        tickRef.current();
        start();
      } else if (timer !== undefined) {
        clearInterval(timer);
        timer = undefined;
      }
    };
    if (document.visibilityState === 'visible') start();
    document.addEventListener('visibilitychange', follow);
    return () => {
      document.removeEventListener('visibilitychange', follow);
      if (timer !== undefined) clearInterval(timer);
    };
  }, [ms, active]);
}
