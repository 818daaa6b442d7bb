import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Note, NoteRow } from '../lib/bridge';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { NotesTab, SEARCH_DELAY_MS, UNDO_MS } from './NotesTab';

const note = (id: string, title: string, bodyStart: string, extra: Partial<NoteRow> = {}): NoteRow => ({
  id, title, bodyStart, pinned: false, createdAt: 1_000, updatedAt: 2_000, conflictOf: null, ...extra,
});

const NOTES = [
  note('n1', '', '# Plan\nstep one', { pinned: true }),
  note('n2', 'Shopping', 'milk', { conflictOf: 'n9' }),
];

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

async function start(handlers: Record<string, Handler> = {}) {
  const bridge = installFakeBridge({
    notes_list: () => NOTES, notes_search: () => [], notes_delete: () => null, notes_restore: () => NOTES[1],
    notes_update: () => NOTES[0], ...handlers,
  });
  render(<NotesTab focusSignal={1} />);
  await settle(SEARCH_DELAY_MS);
  return bridge;
}

const search = () => screen.getByPlaceholderText('Search notes…');

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  resetEvents();
  installEventReceiver();
});
afterEach(() => vi.useRealTimers());

describe('NotesTab', () => {
  it('lists headings, previews and the conflict mark, pinned rows marked', async () => {
    await start();
    expect(screen.getByText('Plan').closest('li')).toHaveClass('pinned');
    expect(screen.getByText('step one')).toBeInTheDocument();
    expect(screen.getByText('Shopping').closest('li')).not.toHaveClass('pinned');
    expect(screen.getByText('Conflict')).toHaveAttribute('title', expect.stringContaining('two devices'));
  });

  it('draws a note again when a load brings it changed, and tells the ages afresh in a later minute', async () => {
    const now = Date.UTC(2026, 5, 15, 12, 0, 0);
    vi.setSystemTime(now);
    let listed = [note('a', 'Alpha', 'first text', { updatedAt: now }), note('b', 'Beta', 'kept', { updatedAt: now })];
    await start({ notes_list: () => listed });
    expect(screen.getAllByText('just now')).toHaveLength(2);

    listed = [{ ...listed[0], bodyStart: 'second text' }, { ...listed[1] }];
    act(() => window.__bl_event?.('notes://changed', null));
    await settle();
    expect(screen.getByText('second text')).toBeInTheDocument();
    expect(screen.queryByText('first text')).toBeNull();

    vi.setSystemTime(now + 2 * 60_000);
    listed = listed.map((n) => ({ ...n }));
    act(() => window.__bl_event?.('notes://changed', null));
    await settle();
    expect(screen.getAllByText('2 minutes ago')).toHaveLength(2);
  });

  it('searches once for two quick letters, with the trimmed text', async () => {
    const bridge = await start();
    fireEvent.change(search(), { target: { value: ' p' } });
    await settle(SEARCH_DELAY_MS / 2);
    fireEvent.change(search(), { target: { value: ' pl ' } });
    await settle(SEARCH_DELAY_MS);
    expect(bridge.callsOf('notes_search')).toEqual([{ query: 'pl' }]);
    expect(screen.getByText('No matching notes.')).toBeInTheDocument();
  });

  it('lists everything for a query of spaces and still says nothing matches when empty', async () => {
    const bridge = await start({ notes_list: () => [] });
    expect(screen.getByText(/No notes yet/)).toBeInTheDocument();
    fireEvent.change(search(), { target: { value: '   ' } });
    await settle(SEARCH_DELAY_MS);
    expect(bridge.callsOf('notes_search')).toEqual([]);
    expect(bridge.callsOf('notes_list')).toHaveLength(2);
    expect(screen.getByText('No matching notes.')).toBeInTheDocument();
  });

  it('never lets an older answer replace a newer one', async () => {
    const answers = new Map<string, (notes: NoteRow[]) => void>();
    await start({
      notes_search: (args) => new Promise<NoteRow[]>((resolve) => answers.set(String(args?.query), resolve)),
    });
    fireEvent.change(search(), { target: { value: 'old' } });
    await settle(SEARCH_DELAY_MS);
    fireEvent.change(search(), { target: { value: 'new' } });
    await settle(SEARCH_DELAY_MS);
    answers.get('new')!([note('b', 'Newer', '')]);
    await settle();
    answers.get('old')!([note('a', 'Older', '')]);
    await settle();
    expect(screen.getByText('Newer')).toBeInTheDocument();
    expect(screen.queryByText('Older')).toBeNull();
  });

  it('keeps the list and shows the error when a load fails, and reloads on a change event', async () => {
    let fail = false;
    const bridge = await start({
      notes_list: () => {
        if (fail) throw { code: 'internal', message: 'database error: locked' };
        return NOTES;
      },
    });
    fail = true;
    act(() => window.__bl_event?.('notes://changed', null));
    await settle();
    expect(screen.getByText('database error: locked')).toBeInTheDocument();
    expect(screen.getByText('Shopping')).toBeInTheDocument();
    fail = false;
    act(() => window.__bl_event?.('notes://changed', null));
    await settle();
    expect(screen.queryByText('database error: locked')).toBeNull();
    expect(bridge.callsOf('notes_list')).toHaveLength(3);
  });

  it('flips the pin of a row', async () => {
    const bridge = await start();
    fireEvent.click(screen.getAllByRole('button', { name: 'Unpin' })[0]);
    await settle();
    expect(bridge.callsOf('notes_update')).toEqual([{ id: 'n1', pinned: false }]);
  });

  it('offers Undo for the last of two deletions only, for five seconds', async () => {
    const bridge = await start();
    const remove = async (index: number) => {
      fireEvent.click(screen.getAllByRole('button', { name: 'Delete' })[index]);
      fireEvent.click(screen.getByRole('alertdialog').querySelector('.danger-solid')!);
      await settle();
    };
    await remove(0);
    expect(screen.getByRole('status')).toHaveTextContent('Note deleted');
    await settle(UNDO_MS - 1000);
    await remove(1);
    expect(screen.getAllByRole('status')).toHaveLength(1);
    await settle(UNDO_MS - 1000);
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await settle();
    expect(bridge.callsOf('notes_delete')).toEqual([{ id: 'n1' }, { id: 'n2' }]);
    expect(bridge.callsOf('notes_restore')).toEqual([{ id: 'n2' }]);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('names the note by its heading when asking, and lets the toast go after five seconds', async () => {
    await start();
    fireEvent.click(screen.getAllByRole('button', { name: 'Delete' })[0]);
    expect(screen.getByRole('alertdialog')).toHaveTextContent('“Plan” will be deleted.');
    fireEvent.click(screen.getByRole('alertdialog').querySelector('.danger-solid')!);
    await settle();
    await settle(UNDO_MS - 1);
    expect(screen.getByRole('status')).toBeInTheDocument();
    await settle(1);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('ignores Ctrl+N while a deletion is being confirmed', async () => {
    await start();
    fireEvent.click(screen.getAllByRole('button', { name: 'Delete' })[0]);
    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['a click on its row', () => fireEvent.click(screen.getByText('Shopping'))],
    ['Enter in the search, for the first row', () => fireEvent.keyDown(search(), { key: 'Enter' })],
  ])('opens the whole note, read by its id, on %s', async (_how, openIt) => {
    const { bodyStart: _start, ...fields } = NOTES[1];
    const whole: Note = { ...fields, body: 'milk\n\nflour\n\nthe last line of a long note' };
    const bridge = await start({ notes_list: () => [NOTES[1]], notes_get: () => whole });
    // The editor loads apart; its loading waits on no timer of the page.
    vi.useRealTimers();
    openIt();
    expect(await screen.findByText('the last line of a long note', {}, { timeout: 10_000 })).toBeInTheDocument();
    expect(bridge.callsOf('notes_get')).toEqual([{ id: 'n2' }]);
    expect(screen.getByPlaceholderText('Title')).toHaveValue('Shopping');
  }, 15_000);

  it('clears the search on Escape', async () => {
    await start();
    fireEvent.change(search(), { target: { value: 'milk' } });
    fireEvent.keyDown(search(), { key: 'Escape' });
    expect(search()).toHaveValue('');
  });
});
