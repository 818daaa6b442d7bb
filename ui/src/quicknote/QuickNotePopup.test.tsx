import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { FakeBridge, Handler } from '../test/fakeBridge';
import { QuickNotePopup } from './QuickNotePopup';

let bridge: FakeBridge;

function open(handlers: Record<string, Handler> = {}) {
  bridge = installFakeBridge({
    notes_create: () => ({}), app_show: () => null, 'window:hide': () => null, diag_focus_report: () => null,
    ...handlers,
  }, 'note-popup');
  render(<QuickNotePopup />);
}

const area = () => screen.getByPlaceholderText('What do you want to remember?') as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(area(), { target: { value: text } });
const noteCalls = () => bridge.calls.filter((c) => c.cmd !== 'diag_focus_report');

beforeEach(() => {
  resetEvents();
  installEventReceiver();
});

describe('QuickNotePopup', () => {
  it.each([
    ['Enter saves the trimmed text and hides the window', {}, 'window:hide'],
    ['Ctrl+Enter saves and opens the notes', { ctrlKey: true }, 'app_show'],
    ['Meta+Enter saves and opens the notes', { metaKey: true }, 'app_show'],
  ])('%s', async (_name, keys, then) => {
    open();
    type('  buy milk \n');
    fireEvent.keyDown(area(), { key: 'Enter', ...keys });
    await waitFor(() => expect(noteCalls()).toHaveLength(2));
    expect(noteCalls()[0]).toEqual({ cmd: 'notes_create', args: { body: 'buy milk' } });
    expect(noteCalls()[1].cmd).toBe(then);
    if (then === 'app_show') expect(noteCalls()[1].args).toEqual({ target: 'notes' });
    expect(area()).toHaveValue('');
    expect(screen.getByRole('status')).toHaveTextContent('Saved');
  });

  it('does nothing for blank text, and Shift+Enter never saves', () => {
    open();
    type(' \n \n');
    fireEvent.keyDown(area(), { key: 'Enter' });
    type('two\nlines');
    fireEvent.keyDown(area(), { key: 'Enter', shiftKey: true });
    expect(noteCalls()).toEqual([]);
  });

  it('keeps the text and shows the error when the save fails, and keeps the window', async () => {
    open({ notes_create: () => { throw { code: 'internal', message: 'database error: full' }; } });
    type('idea');
    fireEvent.keyDown(area(), { key: 'Enter' });
    expect(await screen.findByText('database error: full')).toHaveClass('error');
    expect(area()).toHaveValue('idea');
    expect(bridge.callsOf('window:hide')).toEqual([]);
  });

  it('shows the key hints again instead of "Saved" when the window is shown again', async () => {
    open();
    type('idea');
    fireEvent.keyDown(area(), { key: 'Enter' });
    await screen.findByText('Saved');
    act(() => window.__bl_event?.('window://shown', { sentAtMs: 1, shownAtMs: 2, tab: null }));
    expect(screen.queryByText('Saved')).toBeNull();
    expect(screen.getByText('save & open')).toBeInTheDocument();
  });
});
