import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ClipChange, ClipEntry, ClipKind, ClipStatus } from '../lib/bridge';
import { installFakeBridge } from '../test/fakeBridge';
import { pageClock } from '../test/pageClock';
import { REFRESH_DELAY_MS, mended, useClipboardData } from './useClipboardData';

const entry = (id: number, order: number, extra: Partial<ClipEntry> = {}): ClipEntry => ({
  id, kind: 'text', preview: `entry ${id}`, chars: 7, pinned: false, sourceApp: null, firstCopiedAt: 0,
  lastCopiedAt: order, copyCount: 1, byteSize: 7, width: null, height: null, thumb: null, order, ...extra,
});
const status = (extra: Partial<ClipStatus> = {}): ClipStatus => ({
  backend: 'x11', state: 'running', detail: null, paused: false, pausedUntil: null, autoPaste: true, storeError: null,
  tooLarge: null, ...extra,
});
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

pageClock(Date.UTC(2026, 5, 15, 12));

// A pinned entry, then three others, the newest first.
const SHOWN = [entry(4, 10, { pinned: true }), entry(3, 30), entry(2, 20), entry(1, 5)];
const ids = (list: ClipEntry[] | null) => list?.map((e) => e.id) ?? null;

describe('mended', () => {
  it('puts one changed entry where the core lists it, or says only the core can tell', () => {
    type Case = [string, ClipChange & { change: 'entry' | 'removed' }, number, ClipKind | undefined, boolean, number[] | null];
    const cases: Case[] = [
      ['a new copy on top of the others', { change: 'entry', entry: entry(5, 40) }, 10, undefined, false, [4, 5, 3, 2, 1]],
      ['a copy again moves up', { change: 'entry', entry: entry(1, 41) }, 10, undefined, false, [4, 1, 3, 2]],
      ['pinned, among the pinned by its order', { change: 'entry', entry: entry(2, 20, { pinned: true }) }, 10, undefined,
        false, [2, 4, 3, 1]],
      ['unpinned, among the others by its order', { change: 'entry', entry: entry(4, 10) }, 10, undefined, false,
        [3, 2, 4, 1]],
      ['unpinned to the end of a list shorter than its limit', { change: 'entry', entry: entry(4, 1) }, 10, undefined,
        false, [3, 2, 1, 4]],
      ['removed', { change: 'removed', id: 3 }, 10, undefined, false, [4, 2, 1]],
      ['removed, not shown', { change: 'removed', id: 9 }, 4, undefined, false, [4, 3, 2, 1]],
      ['a new copy pushes the last row out of a full list', { change: 'entry', entry: entry(5, 40) }, 4, undefined, false,
        [4, 5, 3, 2]],
      ['removed from a full list: the row after it was never sent', { change: 'removed', id: 3 }, 4, undefined, false,
        null],
      ['moved below the last row of a full list', { change: 'entry', entry: entry(3, 1) }, 4, undefined, false, null],
      ['below the last row of a full list, not shown', { change: 'entry', entry: entry(9, 1) }, 4, undefined, false,
        [4, 3, 2, 1]],
      ['another kind than shown leaves the list', { change: 'entry', entry: entry(2, 50, { kind: 'files' }) }, 10, 'text',
        false, [4, 3, 1]],
      ['another kind than shown, not shown', { change: 'entry', entry: entry(8, 50, { kind: 'image' }) }, 10, 'text',
        false, [4, 3, 2, 1]],
      ['a search answers only from the core', { change: 'entry', entry: entry(1, 41) }, 10, undefined, true, null],
      ['a search loses a removed row', { change: 'removed', id: 1 }, 10, undefined, true, [4, 3, 2]],
    ];
    for (const [name, change, limit, kind, searching, expected] of cases) {
      expect(ids(mended(SHOWN, change, limit, kind, searching)), name).toEqual(expected);
    }
  });

  it('keeps the other entries as they were', () => {
    const next = mended(SHOWN, { change: 'entry', entry: entry(1, 41) }, 10, undefined, false)!;
    expect(next.filter((e) => e.id !== 1).every((e) => SHOWN.includes(e))).toBe(true);
  });
});

describe('useClipboardData', () => {
  async function mounted(query = '') {
    let listed = SHOWN;
    const bridge = installFakeBridge({
      clip_list: () => listed, clip_search: () => listed.slice(0, 1), clip_status: () => status(),
    });
    const view = renderHook(({ text }) => useClipboardData(text, 500, undefined), { initialProps: { text: query } });
    await settle(REFRESH_DELAY_MS);
    const reads = () => bridge.callsOf(query === '' ? 'clip_list' : 'clip_search').length;
    const change = async (payload: unknown, nowListed = listed) => {
      listed = nowListed;
      act(() => bridge.emit('clipboard://changed', payload));
      await settle();
    };
    return { bridge, view, reads, change };
  }

  it('mends the list from what a change says, reading neither the list nor the pictures again', async () => {
    const { bridge, view, reads, change } = await mounted();
    expect(reads()).toBe(1);
    await change({ change: 'entry', entry: entry(5, 40) });
    expect(ids(view.result.current.entries)).toEqual([4, 5, 3, 2, 1]);
    await change({ change: 'removed', id: 2 });
    expect(ids(view.result.current.entries)).toEqual([4, 5, 3, 1]);
    expect(reads()).toBe(1);
    const statusReads = bridge.callsOf('clip_status').length;
    await change({ change: 'status' });
    expect(reads()).toBe(1);
    expect(bridge.callsOf('clip_status').length).toBe(statusReads + 1);
  });

  it('reads the whole list again for a change it cannot mend', async () => {
    const cases: Array<[string, unknown]> = [
      ['a clear', { change: 'history' }],
      ['a change that says nothing', null],
    ];
    for (const [name, payload] of cases) {
      const { view, reads, change } = await mounted();
      await change(payload, [entry(7, 70)]);
      expect(reads(), name).toBe(2);
      expect(ids(view.result.current.entries), name).toEqual([7]);
      view.unmount();
    }
  });

  it('searches again when an entry changes under a search', async () => {
    const { reads, change } = await mounted('entry');
    await change({ change: 'entry', entry: entry(5, 40) });
    expect(reads()).toBe(2);
  });
});
