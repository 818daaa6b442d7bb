import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClipStatus } from '../lib/bridge';
import { timeOfDay } from '../i18n';
import { installFakeBridge } from '../test/fakeBridge';
import { REDRAW_MS, RecordingControl } from './RecordingControl';

const NOON = new Date(2026, 5, 15, 12, 0, 0).getTime();
const MINUTE = 60_000;
const status = (extra: Partial<ClipStatus>): ClipStatus => ({
  backend: 'x11', state: 'running', detail: null, paused: false, pausedUntil: null, autoPaste: true, storeError: null, tooLarge: null, ...extra,
});
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(NOON);
});
afterEach(() => vi.useRealTimers());

describe('RecordingControl', () => {
  it('tells when a pause ends and how long is left', () => {
    const cases: Array<[string, Partial<ClipStatus>, string]> = [
      ['right after a pause of 15 minutes', { paused: true, pausedUntil: NOON + 15 * MINUTE },
        `Turns back on at ${timeOfDay(NOON + 15 * MINUTE)} (in 15 min).`],
      ['90 minutes before the end', { paused: true, pausedUntil: NOON + 90 * MINUTE },
        `Turns back on at ${timeOfDay(NOON + 90 * MINUTE)} (in 2 h).`],
      ['20 seconds before the end', { paused: true, pausedUntil: NOON + 20_000 }, `Turns back on at ${timeOfDay(NOON)} (in 1 min).`],
      ['59 and a half minutes before the end', { paused: true, pausedUntil: NOON + 59.5 * MINUTE }, '(in 1 h).'],
      ['until resumed', { paused: true, pausedUntil: null }, 'Stays off until you turn it back on.'],
    ];
    for (const [name, extra, text] of cases) {
      const { container, unmount } = render(<RecordingControl status={status(extra)} onError={() => {}} />);
      expect(container.querySelector('.recording.paused')?.textContent, name).toContain(text);
      expect(container.textContent, name).toContain("new copies just aren't added");
      unmount();
    }
  });

  it('counts the time left down every 30 seconds', async () => {
    render(<RecordingControl status={status({ paused: true, pausedUntil: NOON + 15 * MINUTE })} onError={() => {}} />);
    await settle(2 * REDRAW_MS * 5);
    expect(screen.getByText(/Turns back on/)).toHaveTextContent('(in 10 min)');
  });

  it('pauses for the chosen time from its menu, which a press outside closes, and turns back on', async () => {
    const bridge = installFakeBridge({ clip_set_paused: () => null });
    const { rerender } = render(<div><button type="button">outside</button>
      <RecordingControl status={status({})} onError={() => {}} /></div>);
    expect(screen.getByText('Saving everything you copy')).toBeInTheDocument();
    const choices: Array<[string, Record<string, unknown>]> = [
      ['For 15 minutes', { paused: true, minutes: 15 }],
      ['For 1 hour', { paused: true, minutes: 60 }],
      ['Until I turn it back on', { paused: true }],
    ];
    for (const [label, args] of choices) {
      fireEvent.click(screen.getByTitle(/Stop saving copies for a while/));
      fireEvent.click(screen.getByRole('menuitem', { name: label }));
      await settle();
      expect(bridge.callsOf('clip_set_paused').at(-1), label).toEqual(args);
      expect(screen.queryByRole('menu')).toBeNull();
    }
    fireEvent.click(screen.getByTitle(/Stop saving copies for a while/));
    fireEvent.mouseDown(screen.getByText('Saving everything you copy'));
    expect(screen.getByRole('menu')).toBeInTheDocument();
    fireEvent.mouseDown(screen.getByText('outside'));
    expect(screen.queryByRole('menu')).toBeNull();

    rerender(<RecordingControl status={status({ paused: true })} onError={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Turn back on' }));
    await settle();
    expect(bridge.callsOf('clip_set_paused').at(-1)).toEqual({ paused: false });
  });

  it('shows nothing while recording in its compact form, and hands a failure to the view', async () => {
    installFakeBridge({ clip_set_paused: () => { throw { code: 'internal', message: 'database lock poisoned' }; } });
    const { container, rerender } = render(<RecordingControl status={status({})} compact onError={() => {}} />);
    expect(container).toBeEmptyDOMElement();
    const errors: string[] = [];
    rerender(<RecordingControl status={status({ paused: true })} compact onError={(m) => errors.push(m)} />);
    fireEvent.click(screen.getByRole('button', { name: 'Turn back on' }));
    await settle();
    expect(errors).toEqual(['database lock poisoned']);
  });
});
