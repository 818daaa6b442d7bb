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
