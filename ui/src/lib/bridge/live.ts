import { useCallback, useEffect, useRef } from 'react';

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
  // Read again this often while the page is visible. A hidden page's timer stops, so a session that lives in the
  // tray costs no work and no wake-ups.
  pollMs?: number;
}

// Keeps a view's data current: one read when mounted, one for every change of `shownSignal`, and one every `pollMs`
// while the page is visible; nothing once the view is unmounted. The read handles its own failures. Showing the
// page starts the period anew without a read of its own: the show's signal brings one.
export function useLiveRead(read: () => Promise<void> | void, { shownSignal, pollMs }: LiveReadOptions = {}): void {
  // A new read function on each render must not count as a reason to read.
  const readRef = useRef(read);
  readRef.current = read;

  useEffect(() => {
    void readRef.current();
  }, [shownSignal]);

  useVisibleInterval(() => void readRef.current(), pollMs ?? 0, pollMs !== undefined, false);
}

// Calls `tick` every `ms` while the page is visible and `active`. A hidden page's timer stops, so a window that
// lives in the tray costs no wake-ups; showing the page starts the timer anew and, with `tickOnShow`, ticks at once,
// so what it shows is current the moment it is seen.
export function useVisibleInterval(tick: () => void, ms: number, active = true, tickOnShow = true): void {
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
        if (tickOnShow) tickRef.current();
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
  }, [ms, active, tickOnShow]);
}
