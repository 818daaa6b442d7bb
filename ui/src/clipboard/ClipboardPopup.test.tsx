import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClipEntry, ClipStatus } from '../lib/bridge';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { keepEarlyKeys, takeEarlyKeys } from '../lib/earlyKeys';
import { installFakeBridge } from '../test/fakeBridge';
import type { FakeBridge, Handler } from '../test/fakeBridge';
import { BANNER_MS, ClipboardPopup } from './ClipboardPopup';
import { REFRESH_DELAY_MS } from './useClipboardData';

const entry = (id: number, preview: string, extra: Partial<ClipEntry> = {}): ClipEntry => ({
  id, kind: 'text', preview, chars: Array.from(preview).length, pinned: false, sourceApp: null, firstCopiedAt: 0,
  lastCopiedAt: 0, copyCount: 1, byteSize: 0, width: null, height: null, thumb: null, order: 1_000 - id, ...extra,
});
const ENTRIES = [entry(7, 'first', { pinned: true }), entry(8, 'second'), entry(9, 'third')];
const status = (extra: Partial<ClipStatus> = {}): ClipStatus => ({
  backend: 'x11', state: 'running', detail: null, paused: false, pausedUntil: null, autoPaste: true, storeError: null, tooLarge: null, ...extra,
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
// The core says the popup was shown now.
const shown = (at = Date.now()) => act(() => window.__bl_event?.('window://shown', { sentAtMs: at, shownAtMs: at, tab: null }));
const search = () => screen.getByPlaceholderText('Search clipboard…') as HTMLInputElement;
const key = (k: string, extra: Partial<KeyboardEventInit> = {}) => fireEvent.keyDown(search(), { key: k, ...extra });
const type = (text: string) => fireEvent.change(search(), { target: { value: text } });
const selectedText = () => document.querySelector('.clip-row.selected .clip-text')?.textContent;
// The pointer moved onto a row by the user: two positions. The web view's own moves under a pointer at rest repeat
// one position.
const pointTo = (text: string) => {
  fireEvent.mouseMove(screen.getByText(text), { screenX: 300, screenY: 200 });
  fireEvent.mouseMove(screen.getByText(text), { screenX: 301, screenY: 203 });
};
const restingAt = (text: string) => fireEvent.mouseMove(screen.getByText(text), { screenX: 640, screenY: 512 });
// What the popup did, without the reads that keep it current.
const actions = (bridge: FakeBridge) =>
  bridge.calls.filter((c) => !['clip_list', 'clip_search', 'clip_status', 'clip_paste_info', 'diag_focus_report'].includes(c.cmd));

async function open(handlers: Record<string, Handler> = {}, autoPaste = true) {
  const bridge = installFakeBridge({
    clip_list: () => ENTRIES, clip_search: () => ENTRIES.slice(1), clip_status: () => status({ autoPaste }),
    clip_copy: () => null, clip_paste: () => null, clip_delete: () => null, clip_pin: () => ENTRIES[0],
    app_show: () => null, 'window:hide': () => null, diag_focus_report: () => null, ...handlers,
  }, 'clip-popup');
  render(<ClipboardPopup />);
  await settle(REFRESH_DELAY_MS);
  return bridge;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  resetEvents();
  installEventReceiver();
});
afterEach(() => vi.useRealTimers());

describe('ClipboardPopup', () => {
  it('sends one search for four quick keys, 60 ms after the last, with the trimmed text', async () => {
    const bridge = await open();
    expect(bridge.callsOf('clip_list')).toEqual([{ limit: 50 }]);
    for (const text of ['k', 'ku', 'kub', 'kube ']) {
      type(text);
      await settle(REFRESH_DELAY_MS - 10);
    }
    expect(bridge.callsOf('clip_search')).toEqual([]);
    await settle(10);
    expect(bridge.callsOf('clip_search')).toEqual([{ query: 'kube', limit: 50 }]);
    expect(screen.queryByText('first')).toBeNull();
    expect(bridge.callsOf('clip_status')).toHaveLength(2);
  });

  it('lists instead of searching for a query of spaces, and says so when nothing matches', async () => {
    const bridge = await open({ clip_list: () => [] });
    expect(screen.getByText('Nothing copied yet.')).toBeInTheDocument();
    type('   ');
    await settle(REFRESH_DELAY_MS);
    expect(bridge.callsOf('clip_search')).toEqual([]);
    expect(bridge.callsOf('clip_list')).toHaveLength(2);
    expect(screen.getByText('No matches.')).toBeInTheDocument();
  });

  it('reads the history and the status again at every change the core announces, and filters by kind', async () => {
    let listed = ENTRIES;
    const bridge = await open({ clip_list: () => listed });
    listed = [entry(10, 'newest'), ...ENTRIES];
    act(() => window.__bl_event?.('clipboard://changed', null));
    await settle();
    expect(screen.getByText('newest')).toBeInTheDocument();
    expect(bridge.callsOf('clip_status')).toHaveLength(2);
    fireEvent.click(screen.getByRole('tab', { name: 'Images' }));
    await settle(REFRESH_DELAY_MS);
    expect(bridge.callsOf('clip_list').at(-1)).toEqual({ limit: 50, kind: 'image' });
    expect(screen.getByRole('tab', { name: 'Images' })).toHaveAttribute('aria-selected', 'true');
  });

  it('answers each key as the table says', async () => {
    type Case = {
      name: string; autoPaste?: boolean; query?: string; keys: Array<[string, Partial<KeyboardEventInit>?]>;
      calls: unknown[]; query_after?: string; selected?: string;
    };
    const cases: Case[] = [
      { name: 'Enter pastes with auto-paste on', keys: [['ArrowDown'], ['Enter']],
        calls: [{ cmd: 'clip_paste', args: { id: 8 } }] },
      { name: 'Ctrl+Enter only copies and hides with auto-paste on', keys: [['Enter', { ctrlKey: true }]],
        calls: [{ cmd: 'clip_copy', args: { id: 7 } }, { cmd: 'window:hide' }] },
      { name: 'Meta+Enter only copies too', keys: [['Enter', { metaKey: true }]],
        calls: [{ cmd: 'clip_copy', args: { id: 7 } }, { cmd: 'window:hide' }] },
      { name: 'Enter copies and hides with auto-paste off', autoPaste: false, keys: [['Enter']],
        calls: [{ cmd: 'clip_copy', args: { id: 7 } }, { cmd: 'window:hide' }] },
      { name: 'the arrows stop at both ends', keys: [['ArrowUp'], ['ArrowDown'], ['ArrowDown'], ['ArrowDown']],
        calls: [], selected: 'third' },
      { name: 'Delete removes the selected entry', keys: [['ArrowDown'], ['Delete']],
        calls: [{ cmd: 'clip_delete', args: { id: 8 } }] },
      { name: 'Delete with a query deletes nothing', query: 'sec', keys: [['Delete']], calls: [], query_after: 'sec' },
      { name: 'Ctrl+P unpins a pinned entry', keys: [['p', { ctrlKey: true }]],
        calls: [{ cmd: 'clip_pin', args: { id: 7, pinned: false } }] },
      { name: 'Meta+Shift+P pins an unpinned one', keys: [['ArrowDown'], ['P', { metaKey: true, shiftKey: true }]],
        calls: [{ cmd: 'clip_pin', args: { id: 8, pinned: true } }] },
      { name: 'Ctrl+P on a Russian layout pins by the key', keys: [['з', { ctrlKey: true, code: 'KeyP' }]],
        calls: [{ cmd: 'clip_pin', args: { id: 7, pinned: false } }] },
      { name: 'Ctrl+P on a Greek layout too', keys: [['π', { ctrlKey: true, code: 'KeyP' }]],
        calls: [{ cmd: 'clip_pin', args: { id: 7, pinned: false } }] },
      { name: 'Ctrl+P on Dvorak is the key with P on it', keys: [['l', { ctrlKey: true, code: 'KeyP' }]], calls: [] },
      { name: 'Enter while an input method composes is the input method\'s',
        keys: [['Enter', { isComposing: true }], ['Enter', { keyCode: 229 }]], calls: [] },
      { name: 'Escape empties the query first', query: 'sec', keys: [['Escape']], calls: [], query_after: '' },
      { name: 'a second Escape hides', query: 'sec', keys: [['Escape'], ['Escape']], calls: [{ cmd: 'window:hide' }] },
      { name: 'a plain p is typing', keys: [['p']], calls: [] },
    ];
    for (const c of cases) {
      const bridge = await open({}, c.autoPaste ?? true);
      if (c.query) {
        type(c.query);
        await settle(REFRESH_DELAY_MS);
      }
      for (const [k, extra] of c.keys) key(k, extra);
      await settle();
      expect(actions(bridge), c.name).toEqual(c.calls);
      if (c.query_after !== undefined) expect(search().value, c.name).toBe(c.query_after);
      if (c.selected) expect(selectedText(), c.name).toBe(c.selected);
      cleanup();
    }
  });

  it('keeps the browser from acting on the keys it handles, and lets Delete edit a query', async () => {
    await open();
    type('abc');
    await settle(REFRESH_DELAY_MS);
    const handled = (k: string, extra = {}) => !fireEvent.keyDown(search(), { key: k, ...extra });
    expect(['ArrowDown', 'ArrowUp'].map((k) => handled(k))).toEqual([true, true]);
    expect(handled('p', { ctrlKey: true })).toBe(true);
    expect(handled('Delete')).toBe(false);
    expect(handled('a')).toBe(false);
  });

  it('keeps the keys typed after the popup showed when the page hears of the showing later, and only those', async () => {
    await open();
    const showedAt = Date.now();
    await settle(5);
    type('f');
    shown(showedAt);
    await settle();
    expect(search().value).toBe('f');
    // Shown again after that key: what was typed then is from the last showing.
    await settle(5);
    shown();
    await settle();
    expect(search().value).toBe('');
  });

  it('takes the keys typed before its view was drawn into the search, kept when the page hears of the showing', async () => {
    const showedAt = Date.now();
    keepEarlyKeys();
    for (const key of ['n', 'e', 'Enter']) window.dispatchEvent(new KeyboardEvent('keydown', { key }));
    await settle(5);
    await open();
    expect(search().value).toBe('ne');
    shown(showedAt);
    await settle();
    expect(search().value).toBe('ne');
    expect(takeEarlyKeys()).toBe('');
  });

  it('says a failed paste was copied, then brings the popup back, and lets the message go after 8 seconds', async () => {
    let listed = ENTRIES;
    const bridge = await open({
      clip_paste: () => {
        throw { code: 'paste_failed', message: 'no virtual keyboard' };
      },
      clip_list: () => listed,
    });
    type('se');
    await settle(REFRESH_DELAY_MS);
    key('Enter');
    await settle();
    const message = 'Copied, but auto-paste failed (no virtual keyboard). Press Ctrl+V / Ctrl+Shift+V.';
    expect(screen.getByRole('alert')).toHaveTextContent(message);
    expect(actions(bridge)).toEqual([{ cmd: 'clip_paste', args: { id: 8 } }, { cmd: 'app_show', args: { target: 'clipboard' } }]);

    // The popup comes back: the query empties and the list is read again, and the message stays.
    listed = [...ENTRIES];
    shown();
    act(() => window.__bl_event?.('clipboard://changed', null));
    await settle(REFRESH_DELAY_MS);
    expect(search().value).toBe('');
    expect(selectedText()).toBe('first');
    expect(screen.getByRole('alert')).toHaveTextContent(message);
    await settle(BANNER_MS - REFRESH_DELAY_MS - 1);
    expect(screen.queryByRole('alert')).not.toBeNull();
    await settle(1);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('says that recording fails while stores fail', async () => {
    await open({ clip_status: () => status({ storeError: 'database error: database or disk is full' }) });
    expect(screen.getByRole('alert')).toHaveTextContent(
      'Recording is failing, copies are not saved: database error: database or disk is full',
    );
  });

  it('says that the last copy was too large to keep, after a copy made while it was hidden', async () => {
    let tooLarge: 'text' | null = null;
    await open({ clip_status: () => status({ tooLarge }) });
    expect(screen.queryByRole('alert')).toBeNull();
    tooLarge = 'text';
    act(() => window.__bl_event?.('clipboard://changed', null));
    await settle(REFRESH_DELAY_MS);
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(screen.getByRole('alert')).toHaveTextContent('The last text you copied was over 1 MB and was not kept.');
  });

  it('shows other failures as they come and a watcher in trouble', async () => {
    await open({
      clip_delete: () => {
        throw { code: 'internal', message: 'database error: locked' };
      },
      clip_status: () => status({ state: 'retrying', detail: 'cannot open display' }),
    });
    expect(screen.getByRole('alert')).toHaveTextContent('Clipboard watcher retrying: cannot open display');
    key('Delete');
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('database error: locked');
    await settle(BANNER_MS);
    expect(screen.getByRole('alert')).toHaveTextContent('Clipboard watcher retrying');
  });

  it('picks a row under the pointer with a click, takes keys anywhere, and shows the hints of the paste setting', async () => {
    const bridge = await open({}, false);
    pointTo('third');
    expect(selectedText()).toBe('third');
    // The keys still work once the search field has lost the focus.
    fireEvent.keyDown(document.body, { key: 'ArrowUp' });
    expect(selectedText()).toBe('second');
    pointTo('third');
    fireEvent.click(screen.getByText('third'));
    await settle();
    expect(actions(bridge)).toEqual([{ cmd: 'clip_copy', args: { id: 9 } }, { cmd: 'window:hide' }]);
    const hints = () => [...document.querySelectorAll('.popup-hint .hint')].map((h) => h.textContent);
    expect(hints()).toEqual(['Entercopy', 'CtrlPpin', 'Deldelete', 'Escclose']);
    cleanup();
    await open();
    expect(hints()).toEqual(['Enterpaste', 'CtrlEntercopy only', 'CtrlPpin', 'Deldelete', 'Escclose']);
  });

  it('copies on a desktop with neither paste road, says so once, and names copy in the hints', async () => {
    const info = (uinputAvailable: boolean, portalAvailable: boolean) => () => ({
      method: 'auto', effective: uinputAvailable ? 'uinput' : 'portal', uinputAvailable, portalAvailable,
      ruleInstalled: false, canEnable: true, setupCommand: '', native: false, needsPermission: false,
    });
    let road = info(false, false);
    const bridge = await open({ clip_paste_info: () => road() });
    const hints = () => [...document.querySelectorAll('.popup-hint .hint')].map((h) => h.textContent);
    expect(hints()).toEqual(['Entercopy', 'CtrlPpin', 'Deldelete', 'Escclose']);
    key('Enter');
    await settle();
    expect(actions(bridge)).toEqual([{ cmd: 'clip_copy', args: { id: 7 } }]);
    expect(screen.getByRole('alert')).toHaveTextContent('Copied. Pasting into the app you were using is not set up');
    key('Enter');
    await settle();
    expect(actions(bridge).slice(1)).toEqual([{ cmd: 'clip_copy', args: { id: 7 } }, { cmd: 'window:hide' }]);

    // Set up meanwhile: the next showing pastes again.
    road = info(true, false);
    shown();
    await settle();
    expect(hints()[0]).toBe('Enterpaste');
    key('Enter');
    await settle();
    expect(actions(bridge).at(-1)).toEqual({ cmd: 'clip_paste', args: { id: 7 } });
  });

  it('keeps the newest entry selected under a pointer that rests where the popup shows', async () => {
    const bridge = await open();
    restingAt('third');
    restingAt('third');
    expect(selectedText()).toBe('first');
    shown();
    restingAt('second');
    await settle();
    expect(selectedText()).toBe('first');
    // Hidden, and shown again under a pointer that rests somewhere else now.
    fireEvent.blur(window);
    fireEvent.mouseMove(screen.getByText('second'), { screenX: 100, screenY: 100 });
    shown();
    await settle();
    expect(selectedText()).toBe('first');
    key('Enter');
    await settle();
    expect(actions(bridge)).toEqual([{ cmd: 'clip_paste', args: { id: 7 } }]);
  });

  it('selects a row at the first move of the user after the popup shows', async () => {
    await open();
    fireEvent.blur(window);
    // The web view's move under the resting pointer can come before the page hears the popup was shown.
    restingAt('third');
    shown();
    await settle();
    fireEvent.mouseMove(screen.getByText('second'), { screenX: 641, screenY: 512 });
    expect(selectedText()).toBe('second');
  });

  it('keeps the selected entry selected when the list moves it, under a pointer that has not moved', async () => {
    let listed = ENTRIES;
    const bridge = await open({
      clip_list: () => listed,
      clip_pin: () => {
        listed = [entry(9, 'third', { pinned: true }), ENTRIES[0], ENTRIES[1]];
        window.__bl_event?.('clipboard://changed', null);
        return listed[0];
      },
    });
    pointTo('third');
    expect(selectedText()).toBe('third');
    key('p', { ctrlKey: true });
    await settle();
    expect(document.querySelector('.clip-row .clip-text')?.textContent).toBe('third');
    // The rows moved under the pointer, and the web view says the pointer is over another one now.
    fireEvent.mouseMove(document.querySelectorAll('.clip-row')[2], { screenX: 301, screenY: 203 });
    expect(selectedText()).toBe('third');
    key('Enter');
    await settle();
    expect(actions(bridge)).toEqual([{ cmd: 'clip_pin', args: { id: 9, pinned: true } }, { cmd: 'clip_paste', args: { id: 9 } }]);
  });

  it('shows the compact recording control only while paused', async () => {
    await open({ clip_status: () => status({ paused: true }) });
    expect(document.querySelector('.recording.paused.compact')).toHaveTextContent('Not saving copies right now.');
    expect(screen.queryByText(/aren't added/)).toBeNull();
    cleanup();
    await open();
    expect(document.querySelector('.recording')).toBeNull();
  });
});
