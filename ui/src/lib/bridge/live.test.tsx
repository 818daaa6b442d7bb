import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../test/fakeBridge';
import { forgetPageVisibility, setPageVisible } from '../../test/pageVisibility';
import { useLiveRead, useMounted, useVisibleInterval } from './live';

const PERIOD = 1000;

// A view that reads through the hook and records which render's read function was called.
function View({ signal, name, reads }: { signal?: number; name: string; reads: string[] }) {
  useLiveRead(() => void reads.push(name), { shownSignal: signal, pollMs: PERIOD });
  return null;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
});
afterEach(() => {
  vi.useRealTimers();
  forgetPageVisibility();
});

const tick = () => act(() => vi.advanceTimersByTimeAsync(PERIOD));

it('reads when mounted and again on each new shown signal, with the latest render\'s function', () => {
  const reads: string[] = [];
  const { rerender } = render(<View signal={1} name="first" reads={reads} />);
  rerender(<View signal={1} name="second" reads={reads} />);
  rerender(<View signal={2} name="third" reads={reads} />);
  rerender(<View signal={2} name="fourth" reads={reads} />);
  expect(reads).toEqual(['first', 'third']);
});

it('polls only while the page is visible, asking the core nothing, and stops on unmount', async () => {
  const bridge = installFakeBridge();
  setPageVisible(true);
  const reads: string[] = [];
  let mounted: () => boolean = () => false;
  function Probe() {
    mounted = useMounted();
    return <View name="view" reads={reads} />;
  }
  const { unmount } = render(<Probe />);
  expect(mounted()).toBe(true);
  const steps: Array<[string, () => Promise<void> | void, number]> = [
    ['a period while visible', tick, 2],
    ['hidden', () => setPageVisible(false), 2],
    ['three periods hidden', async () => { await tick(); await tick(); await tick(); }, 2],
    // The show's own signal reads; the period only starts anew.
    ['shown again', () => setPageVisible(true), 2],
    ['a period after the show', tick, 3],
  ];
  for (const [step, run, total] of steps) {
    await run();
    expect(reads, step).toHaveLength(total);
  }
  unmount();
  await tick();
  expect(reads).toHaveLength(3);
  expect(vi.getTimerCount()).toBe(0);
  expect(bridge.calls).toEqual([]);
  expect(mounted()).toBe(false);
});

it('ticks only while the page is visible, and at once when it is shown again', async () => {
  setPageVisible(true);
  let ticks = 0;
  function Clock() {
    useVisibleInterval(() => ticks++, PERIOD);
    return null;
  }
  const { unmount } = render(<Clock />);
  const steps: Array<[string, () => Promise<void> | void, number]> = [
    ['a period while visible', tick, 1],
    ['hidden', () => setPageVisible(false), 1],
    ['three periods hidden', async () => { await tick(); await tick(); await tick(); }, 1],
    ['shown again', () => setPageVisible(true), 2],
    ['a period after the show', tick, 3],
  ];
  for (const [step, run, total] of steps) {
    await run();
    expect(ticks, step).toBe(total);
  }
  unmount();
  await tick();
  expect(ticks).toBe(3);
  expect(vi.getTimerCount()).toBe(0);
});

it('keeps one read out at a time: periods pass while it is out, and a read asked for meanwhile runs once after', async () => {
  setPageVisible(true);
  const answers: Array<() => void> = [];
  let refresh: () => Promise<void> = () => Promise.resolve();
  function Slow() {
    refresh = useLiveRead(() => new Promise<void>((resolve) => answers.push(resolve)), { pollMs: PERIOD });
    return null;
  }
  render(<Slow />);
  expect(answers).toHaveLength(1);
  for (let i = 0; i < 5; i++) await tick();
  void refresh();
  void refresh();
  expect(answers, 'periods and refreshes while the first read is out').toHaveLength(1);
  await act(async () => answers[0]());
  expect(answers, 'the refreshes asked for meanwhile, as one read').toHaveLength(2);
  await act(async () => answers[1]());
  await tick();
  expect(answers, 'the period reads again once nothing is out').toHaveLength(3);
});
