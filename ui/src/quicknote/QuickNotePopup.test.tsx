import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n';
import { LANGUAGES } from '../i18n/languages';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { keepEarlyKeys } from '../lib/earlyKeys';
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

// About how wide the hint row draws, as measured in the popup: a letter of a label's 12 px type takes some 6 px, a
// Cyrillic one 6.8 px and a Chinese or Japanese one 12 px; a key cap takes 5.5 px a letter of its 10.5 px type but no
// less than 9 px, plus 12 px of padding and border; 3 px lie between the pieces of a hint and 11 px between hints.
// The looks run measures the real window; this keeps a longer translation or key name from reaching it unseen.
function rowWidth(hints: Element[]) {
  const wide = (c: string) => /[\u3000-\u9fff\uff00-\uffef]/.test(c);
  const text = (s: string, narrow: number) =>
    [...s].reduce((sum, c) => sum + (wide(c) ? 12 : /[\u0400-\u04ff]/.test(c) ? 6.8 : narrow), 0);
  return hints.reduce((sum, hint) => {
    const caps = [...hint.querySelectorAll('kbd')].map((k) => Math.max(text(k.textContent!, 5.5), 9) + 12);
    const label = text(hint.querySelector(':scope > span')!.textContent!, 5.6);
    return sum + caps.reduce((a, b) => a + b, 0) + label + 3 * caps.length;
  }, 11 * (hints.length - 1));
}

afterEach(() => act(() => applyLanguage('en', 'auto')));

describe('QuickNotePopup', () => {
  // The popup is 480 px wide with 12 px of padding on each side.
  it.each(LANGUAGES.map((l) => l.code))('keeps its hints to one row of 456 px in %s', async (code) => {
    await act(() => applyLanguage(code, code));
    open();
    const hints = [...document.querySelectorAll('.quicknote .hint')];
    expect(hints).toHaveLength(4);
    expect(rowWidth(hints)).toBeLessThanOrEqual(456);
  });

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

  it('takes the keys typed before its view was drawn into the note', () => {
    keepEarlyKeys();
    for (const key of ['h', 'i']) window.dispatchEvent(new KeyboardEvent('keydown', { key }));
    open();
    expect(area().value).toBe('hi');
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
