import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ClipEntry, ClipStatus } from '../lib/bridge';
import { installFakeBridge } from '../test/fakeBridge';
import { pageClock } from '../test/pageClock';
import type { Handler } from '../test/fakeBridge';
import { ClipboardTab, TOAST_MS } from './ClipboardTab';
import { REFRESH_DELAY_MS } from './useClipboardData';

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const entry = (id: number, preview: string, extra: Partial<ClipEntry> = {}): ClipEntry => ({
  id, kind: 'text', preview, chars: Array.from(preview).length, pinned: false, sourceApp: null,
  firstCopiedAt: NOW - 3 * 86_400_000, lastCopiedAt: NOW, copyCount: 1, byteSize: 0, width: null, height: null,
  thumb: null, order: 1_000 - id, ...extra,
});
const ENTRIES = [
  entry(1, 'docker compose up -d', { pinned: true, copyCount: 3, chars: 12_345 }),
  entry(2, '/home/ana/a.txt\n/home/ana/b.txt\n', { kind: 'files' }),
];
const status = (extra: Partial<ClipStatus> = {}): ClipStatus => ({
  backend: 'x11', state: 'running', detail: null, paused: false, pausedUntil: null, autoPaste: true, storeError: null, tooLarge: null, ...extra,
});
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

async function open(handlers: Record<string, Handler> = {}) {
  const bridge = installFakeBridge({
    clip_list: () => ENTRIES, clip_search: () => [], clip_status: () => status(), clip_copy: () => null,
    clip_pin: () => ENTRIES[0], clip_delete: () => null, clip_clear: () => 3, clip_set_auto_paste: () => null,
    ...handlers,
  });
  render(<ClipboardTab focusSignal={1} />);
  await settle(REFRESH_DELAY_MS);
  return bridge;
}
const row = (text: string) => screen.getByText(text, { exact: false }).closest('li')!;

pageClock(NOW);

describe('ClipboardTab', () => {
  it('shows each entry with its times, count and size, asking for 500', async () => {
    const bridge = await open();
    expect(bridge.callsOf('clip_list')).toEqual([{ limit: 500 }]);
    const text = row('docker compose');
    expect(text).toHaveClass('pinned');
    expect(within(text).getByRole('button', { name: 'Unpin' })).toHaveClass('icon pin on');
    expect(text.querySelector('.note-meta')).toHaveTextContent('just now · copied 3× · 12,345 chars');
    expect(text.querySelector('.note-meta span')).toHaveAttribute('title', expect.stringMatching(/^First copied .*2026/));
    const files = row('a.txt');
    expect(files.querySelector('.note-meta')?.textContent).toBe('just now · 2 files');
    expect(within(files).getByRole('button', { name: 'Pin (never removed automatically)' })).not.toHaveClass('on');
  });

  it('copies, pins and deletes from a row, with a toast for the copy that goes after 2 seconds', async () => {
    const bridge = await open();
    fireEvent.click(row('docker compose').querySelector('.clip-main')!);
    await settle();
    expect(screen.getByRole('status')).toHaveTextContent('Copied to clipboard');
    fireEvent.click(within(row('docker compose')).getByRole('button', { name: 'Unpin' }));
    fireEvent.click(within(row('a.txt')).getByRole('button', { name: 'Delete' }));
    await settle();
    expect(bridge.callsOf('clip_copy')).toEqual([{ id: 1 }]);
    expect(bridge.callsOf('clip_pin')).toEqual([{ id: 1, pinned: false }]);
    expect(bridge.callsOf('clip_delete')).toEqual([{ id: 2 }]);
    await settle(TOAST_MS - 1);
    expect(screen.queryByRole('status')).not.toBeNull();
    await settle(1);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('draws only the rows in and near the view of a full history', async () => {
    const many = Array.from({ length: 500 }, (_, i) => entry(i + 1, `entry number ${i + 1}`));
    await open({ clip_list: () => many });
    const drawn = document.querySelectorAll('.clip-history > li').length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(50);
    expect(document.querySelector('.clip-history .clip-content')).toHaveTextContent('entry number 1');
  });

  it('keeps the rows in place under a pointer at rest when a copy moves its entry to the top', async () => {
    const three = [entry(1, 'newest'), entry(2, 'middle'), entry(3, 'oldest')];
    let listed = three;
    const bridge = await open({
      clip_list: () => listed,
      clip_copy: (args) => {
        listed = [...listed.filter((e) => e.id === args?.id), ...listed.filter((e) => e.id !== args?.id)];
        window.__bl_event?.('clipboard://changed', null);
        return null;
      },
    });
    const texts = () => [...document.querySelectorAll('.clip-history .clip-content')].map((e) => e.textContent);
    const third = () => document.querySelectorAll('.clip-history .clip-main')[2];
    fireEvent.mouseMove(third(), { screenX: 400, screenY: 300 });
    fireEvent.mouseMove(third(), { screenX: 402, screenY: 301 });
    for (let click = 0; click < 2; click++) {
      fireEvent.click(third());
      await settle();
      // The web view's own move once the rows have changed under the pointer.
      fireEvent.mouseMove(third(), { screenX: 402, screenY: 301 });
    }
    expect(bridge.callsOf('clip_copy')).toEqual([{ id: 3 }, { id: 3 }]);
    expect(texts()).toEqual(['newest', 'middle', 'oldest']);
    fireEvent.mouseMove(third(), { screenX: 410, screenY: 310 });
    expect(texts()).toEqual(['oldest', 'newest', 'middle']);
    listed = [entry(4, 'copied elsewhere'), ...listed];
    fireEvent.mouseLeave(document.querySelector('.clip-history')!);
    act(() => window.__bl_event?.('clipboard://changed', null));
    await settle();
    expect(texts()).toEqual(['copied elsewhere', 'oldest', 'newest', 'middle']);
  });

  it('clears only after the confirmation, keeping the pinned entries, and can be cancelled', async () => {
    let clearing: (() => void) | null = null;
    const bridge = await open({ clip_clear: () => new Promise<number>((done) => { clearing = () => done(2); }) });
    fireEvent.click(screen.getByRole('button', { name: 'Clear…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(bridge.callsOf('clip_clear')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Clear…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Clear (keep pinned)' }));
    await settle();
    expect(bridge.callsOf('clip_clear')).toEqual([{ keepPinned: true }]);
    // The two buttons stay until the call has ended.
    expect(screen.getByRole('button', { name: 'Clear (keep pinned)' })).toHaveClass('btn danger');
    clearing!();
    await settle();
    expect(screen.getByRole('status')).toHaveTextContent('History cleared');
    expect(screen.getByRole('button', { name: 'Clear…' })).toBeInTheDocument();
  });

  it('says that recording fails while stores fail, until one works, and that large entries are not kept', async () => {
    let storeError: string | null = 'database error: database or disk is full';
    await open({ clip_status: () => status({ storeError }) });
    expect(screen.getByText('Texts over 1 MB and pictures over 10 MB are not kept.')).toBeInTheDocument();
    expect(
      screen.getByText('Recording is failing, copies are not saved: database error: database or disk is full'),
    ).toHaveClass('banner error');
    storeError = null;
    act(() => window.__bl_event?.('clipboard://changed', null));
    await settle(REFRESH_DELAY_MS);
    expect(screen.queryByText(/Recording is failing/)).toBeNull();
  });

  it('says once that the last copy was too large to keep, by its kind, until a later copy is kept', async () => {
    let tooLarge: 'text' | 'image' | null = null;
    await open({ clip_status: () => status({ tooLarge }) });
    expect(document.querySelector('.clip-too-large')).toBeNull();
    for (const [kind, text] of [
      ['text', 'The last text you copied was over 1 MB and was not kept.'],
      ['image', 'The last picture you copied was over 10 MB and was not kept.'],
      [null, null],
    ] as const) {
      tooLarge = kind;
      act(() => window.__bl_event?.('clipboard://changed', null));
      await settle(REFRESH_DELAY_MS);
      const notices = document.querySelectorAll('.clip-too-large');
      expect(notices).toHaveLength(text === null ? 0 : 1);
      if (text !== null) expect(notices[0]).toHaveTextContent(text);
    }
  });

  it('shows a failure in its banner until a good read, and a watcher in trouble with its backend', async () => {
    let fail = false;
    await open({
      clip_list: () => {
        if (fail) throw { code: 'internal', message: 'database error: locked' };
        return ENTRIES;
      },
      clip_copy: () => { throw { code: 'missing', message: 'these files no longer exist' }; },
      clip_status: () => status({ state: 'unavailable', detail: null }),
    });
    expect(screen.getByText('Clipboard watcher unavailable (x11):')).toHaveClass('banner error');
    fireEvent.click(row('a.txt').querySelector('.clip-main')!);
    await settle();
    expect(screen.getByText('these files no longer exist')).toHaveClass('banner error');
    expect(screen.queryByRole('status')).toBeNull();
    fail = true;
    act(() => window.__bl_event?.('clipboard://changed', null));
    await settle();
    expect(screen.getByText('database error: locked')).toBeInTheDocument();
    expect(screen.getByText('docker compose up -d…')).toBeInTheDocument();
    fail = false;
    act(() => window.__bl_event?.('clipboard://changed', null));
    await settle();
    expect(screen.queryByText('database error: locked')).toBeNull();
  });

  it('follows the status with its auto-paste switch and sends a change', async () => {
    let autoPaste = true;
    const bridge = await open({
      clip_status: () => status({ autoPaste }),
      clip_set_auto_paste: (args) => { autoPaste = args?.enabled as boolean; },
    });
    const box = screen.getByRole('checkbox');
    expect(box).toBeChecked();
    fireEvent.click(box);
    await settle();
    expect(bridge.callsOf('clip_set_auto_paste')).toEqual([{ enabled: false }]);
    act(() => window.__bl_event?.('clipboard://changed', null));
    await settle();
    expect(box).not.toBeChecked();
  });

  it('searches, says when nothing matches, and empties the query on Escape', async () => {
    const bridge = await open({ clip_list: () => [] });
    expect(screen.getByText(/Copy something anywhere/)).toBeInTheDocument();
    const search = screen.getByPlaceholderText('Search clipboard history…');
    expect(search).toHaveFocus();
    fireEvent.change(search, { target: { value: 'compose' } });
    await settle(REFRESH_DELAY_MS);
    expect(bridge.callsOf('clip_search')).toEqual([{ query: 'compose', limit: 500 }]);
    expect(screen.getByText('No matches.')).toBeInTheDocument();
    fireEvent.keyDown(search, { key: 'Escape' });
    expect(search).toHaveValue('');
  });
});
