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
// One read at a time: a period that ends while a read is still out passes without one, so a slow answer never
// piles reads up, and a read asked for meanwhile (a show, the returned `refresh`) runs once when it is back.
export function useLiveRead(
  read: () => Promise<void> | void,
  { shownSignal, pollMs }: LiveReadOptions = {},
): () => Promise<void> {
  // A new read function on each render must not count as a reason to read.
  const readRef = useRef(read);
  readRef.current = read;
  const out = useRef<Promise<void> | null>(null);
  const again = useRef(false);

  const next = useCallback((asked: boolean): Promise<void> => {
    if (out.current) {
      if (asked) again.current = true;
      return out.current;
    }
    const result = readRef.current();
    if (!result) return Promise.resolve();
    const reading = result.finally(() => {
      out.current = null;
      if (again.current) {
        again.current = false;
        void next(true);
      }
    });
    out.current = reading;
    return reading;
  }, []);

  useEffect(() => {
    void next(true);
  }, [shownSignal, next]);

  useVisibleInterval(() => void next(false), pollMs ?? 0, pollMs !== undefined, false);
  return useCallback(() => next(true), [next]);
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
