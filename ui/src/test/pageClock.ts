import { act } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';

// For each case of a page test file: fake timers standing at `now` and a fresh event receiver; real timers after
// it. `flush` runs what the page has waiting: settled promises and the timers due now.
export function pageClock(now: number) {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(now);
    resetEvents();
    installEventReceiver();
  });
  afterEach(() => vi.useRealTimers());
  return { flush: () => act(() => vi.advanceTimersByTimeAsync(0)) };
}
