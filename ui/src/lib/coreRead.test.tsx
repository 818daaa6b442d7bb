import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { forgetPageVisibility, setPageVisible } from '../test/pageVisibility';
import { useMounted, useVisibleInterval } from './bridge';
import { installEventReceiver, resetEvents } from './bridge/events';
import { keepUnchanged, useCoreRead } from './coreRead';

const PERIOD = 1000;

// A view that reads through the hook and records which render's read function was called.
function View({ signal, name, reads }: { signal?: number; name: string; reads: string[] }) {
  useCoreRead(() => void reads.push(name), { shownSignal: signal, pollMs: PERIOD });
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
    ({ refresh } = useCoreRead(() => new Promise<void>((resolve) => answers.push(resolve)), { pollMs: PERIOD }));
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

// A read whose answers the test gives by hand, one per read in the order they were asked.
function handRead() {
  const asked: Array<{ question: string; answer: (text: string) => void }> = [];
  return { asked, read: (question: string) => new Promise<string>((resolve) => asked.push({ question, answer: resolve })) };
}

it('shows the answer to the newest question and what the core says last, whatever order the replies come in', async () => {
  const bridge = installFakeBridge();
  installEventReceiver();
  type Step = ['ask', string] | ['answer', number, string] | ['event', string?];
  // Each case: the steps after the mount's read of "a" went out, the text shown, and how many reads were asked.
  const cases: Array<[string, Step[], string | undefined, number]> = [
    ['an older question answering after the newer', [['ask', 'b'], ['answer', 1, 'B'], ['answer', 0, 'A']], 'B', 2],
    ['an older question answering first, never shown', [['ask', 'b'], ['answer', 0, 'A']], undefined, 2],
    ['a word carrying the answer beats the read out', [['event', 'said'], ['answer', 0, 'A']], 'said', 1],
    ['a word without it: the reply shows, one more read follows',
      [['event'], ['event'], ['answer', 0, 'A']], 'A', 2],
    ['a failure of an older question stays unseen', [['ask', 'b'], ['answer', 1, 'B'], ['answer', 0, '!']], 'B', 2],
  ];
  for (const [name, steps, shown, reads] of cases) {
    const { asked, read } = handRead();
    let result: { value?: string; error: string | null } = { error: null };
    function View({ question, carries }: { question: string; carries: boolean }) {
      result = useCoreRead(() => read(question).then((text) => {
        if (text === '!') throw new Error('failed');
        return text;
      }), {
        asked: [question],
        event: 'thing://changed',
        fromEvent: carries ? (payload) => payload as string : undefined,
      });
      return null;
    }
    const carries = steps.some((step) => step[0] === 'event' && step[1] !== undefined);
    const { rerender, unmount } = render(<View question="a" carries={carries} />);
    for (const step of steps) {
      if (step[0] === 'ask') rerender(<View question={step[1]} carries={carries} />);
      else if (step[0] === 'answer') await act(async () => asked[step[1]].answer(step[2]));
      else act(() => bridge.emit('thing://changed', step[1]));
    }
    expect(result.value, name).toBe(shown);
    expect(result.error, name).toBeNull();
    expect(asked.map((read) => read.question), name).toHaveLength(reads);
    unmount();
  }
  resetEvents();
});

it('mends what is shown from a word that says what changed, and reads again where it cannot or a read is out', async () => {
  const bridge = installFakeBridge();
  installEventReceiver();
  type Step = ['answer', number, string] | ['event', string | null];
  // Each case: the steps after the mount's read went out, the text shown, and how many reads were asked.
  const cases: Array<[string, Step[], string, number]> = [
    ['mended', [['answer', 0, 'A'], ['event', '+b'], ['event', '+c']], 'A+b+c', 1],
    ['not to be mended: read again', [['answer', 0, 'A'], ['event', null], ['answer', 1, 'B']], 'B', 2],
    ['while a read is out: read again after it',
      [['answer', 0, 'A'], ['event', null], ['event', '+b'], ['answer', 1, 'B'], ['answer', 2, 'C']], 'C', 3],
  ];
  for (const [name, steps, shown, reads] of cases) {
    const { asked, read } = handRead();
    let result: { value?: string } = {};
    function View() {
      result = useCoreRead(() => read('q'), {
        event: 'thing://changed',
        mend: (was, payload) => (was === undefined || payload === null ? null : was + (payload as string)),
      });
      return null;
    }
    const { unmount } = render(<View />);
    for (const step of steps) {
      if (step[0] === 'answer') await act(async () => asked[step[1]].answer(step[2]));
      else act(() => bridge.emit('thing://changed', step[1]));
    }
    expect(result.value, name).toBe(shown);
    expect(asked, name).toHaveLength(reads);
    unmount();
  }
  resetEvents();
});

it('keeps the rows that did not change as they were, and the list when none did', () => {
  const same = (a: { id: number; text: string }, b: { id: number; text: string }) => a.text === b.text;
  const shown = [{ id: 1, text: 'one' }, { id: 2, text: 'two' }];
  const moved = keepUnchanged(shown, [{ id: 2, text: 'two' }, { id: 3, text: 'three' }, { id: 1, text: 'one!' }], same);
  expect(moved[0]).toBe(shown[1]);
  expect(moved[2]).not.toBe(shown[0]);
  expect(moved[2].text).toBe('one!');
  expect(keepUnchanged(shown, shown.map((row) => ({ ...row })), same)).toBe(shown);
  expect(keepUnchanged(shown, [{ id: 1, text: 'one' }], same)).not.toBe(shown);
});

it('reads the opening question at once and a changed one once the typing has paused', async () => {
  vi.useRealTimers();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  const reads: string[] = [];
  function Search({ text }: { text: string }) {
    useCoreRead(async () => void reads.push(text), { asked: [text], delayMs: 80 });
    return null;
  }
  const { rerender } = render(<Search text="" />);
  expect(reads, 'the opening').toEqual(['']);
  rerender(<Search text="a" />);
  await act(() => vi.advanceTimersByTimeAsync(50));
  rerender(<Search text="ab" />);
  await act(() => vi.advanceTimersByTimeAsync(79));
  expect(reads, 'while typing').toEqual(['']);
  await act(() => vi.advanceTimersByTimeAsync(1));
  expect(reads, 'after the pause').toEqual(['', 'ab']);
});
