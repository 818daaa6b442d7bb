import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../test/fakeBridge';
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
});

const tick = () => act(() => vi.advanceTimersByTimeAsync(PERIOD));

it('reads when mounted and again on each new shown signal, with the latest render\'s function', () => {
  installFakeBridge({ 'window:is_visible': () => false });
  const reads: string[] = [];
  const { rerender } = render(<View signal={1} name="first" reads={reads} />);
  rerender(<View signal={1} name="second" reads={reads} />);
  rerender(<View signal={2} name="third" reads={reads} />);
  rerender(<View signal={2} name="fourth" reads={reads} />);
  expect(reads).toEqual(['first', 'third']);
});

it('polls only while the window is visible', async () => {
  let visible = true;
  installFakeBridge({ 'window:is_visible': () => visible });
  const reads: string[] = [];
  render(<View name="view" reads={reads} />);
  const cases: Array<[boolean, number]> = [
    [true, 2],
    [false, 2],
    [false, 2],
    [true, 3],
  ];
  for (const [shown, total] of cases) {
    visible = shown;
    await tick();
    expect(reads, `visible ${shown}`).toHaveLength(total);
  }
});

it('stops on unmount, even for a visibility answer still on its way', async () => {
  let answer: (visible: boolean) => void = () => {};
  const bridge = installFakeBridge({ 'window:is_visible': () => new Promise((resolve) => (answer = resolve)) });
  const reads: string[] = [];
  let mounted: () => boolean = () => false;
  function Probe() {
    mounted = useMounted();
    return <View name="view" reads={reads} />;
  }
  const { unmount } = render(<Probe />);
  expect(mounted()).toBe(true);
  await tick();
  expect(bridge.callsOf('window:is_visible')).toHaveLength(1);
  unmount();
  await act(async () => answer(true));
  await tick();
  await tick();
  expect(reads).toEqual(['view']);
  expect(bridge.callsOf('window:is_visible')).toHaveLength(1);
  expect(mounted()).toBe(false);
});

// The page as the web view sees it: hidden while its window is, and told when that changes.
function setPageVisible(visible: boolean) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (visible ? 'visible' : 'hidden') });
  act(() => void document.dispatchEvent(new Event('visibilitychange')));
}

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
  Reflect.deleteProperty(document, 'visibilityState');
});
