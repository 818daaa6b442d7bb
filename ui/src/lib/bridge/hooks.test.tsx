import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useLayoutEffect, useRef } from 'react';
import { beforeEach, expect, it } from 'vitest';
import { installFakeBridge } from '../../test/fakeBridge';
import { installEventReceiver, resetEvents } from './events';
import { useCoreEvent, useEscapeToHide, useWindowShown } from './hooks';

beforeEach(() => {
  resetEvents();
  installEventReceiver();
});

it('useCoreEvent hands an event to the callback of the latest render, even before effects have run', () => {
  const bridge = installFakeBridge();
  const seen: string[] = [];
  function View({ name, fire }: { name: string; fire: boolean }) {
    // A fresh function on every render, as views write them.
    useCoreEvent('notes://changed', () => seen.push(name));
    // Layout effects run before the passive ones, where a re-subscription would happen.
    useLayoutEffect(() => {
      if (fire) bridge.emit('notes://changed', null);
    }, [fire]);
    return null;
  }
  const { rerender } = render(<View name="first" fire={false} />);
  rerender(<View name="second" fire={true} />);
  act(() => bridge.emit('notes://changed', null));
  expect(seen).toEqual(['second', 'second']);
});

it('useWindowShown focuses the input and reports that it has the focus', async () => {
  const bridge = installFakeBridge({ diag_focus_report: () => null }, 'clip-popup');
  function Popup() {
    const input = useRef<HTMLInputElement>(null);
    useWindowShown(() => {}, () => input.current);
    return <input ref={input} aria-label="search" />;
  }
  render(<Popup />);
  bridge.emit('window://shown', { sentAtMs: 5, shownAtMs: 9, tab: null });
  await waitFor(() => expect(bridge.callsOf('diag_focus_report')).toHaveLength(1));
  expect(screen.getByLabelText('search')).toHaveFocus();
  expect(bridge.callsOf('diag_focus_report')[0]).toMatchObject({
    report: { label: 'clip-popup', inputFocused: true, sentAtMs: 5, shownAtMs: 9 },
  });
});

it('useEscapeToHide hides the window on Escape only while mounted', async () => {
  const bridge = installFakeBridge({ 'window:hide': () => null });
  function Popup() {
    useEscapeToHide();
    return null;
  }
  const { unmount } = render(<Popup />);
  fireEvent.keyDown(window, { key: 'a' });
  fireEvent.keyDown(window, { key: 'Escape' });
  await waitFor(() => expect(bridge.callsOf('window:hide')).toHaveLength(1));
  unmount();
  fireEvent.keyDown(window, { key: 'Escape' });
  expect(bridge.callsOf('window:hide')).toHaveLength(1);
});
