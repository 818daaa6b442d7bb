import { commandApi } from '../lib/bridge';
import type { ClipChange, ClipEntry, ClipKind, ClipStatus } from '../lib/bridge';
import { keepUnchanged, useCoreRead } from '../lib/coreRead';

// Typing sends one request, this long after the last key.
export const REFRESH_DELAY_MS = 60;

const FIELDS = [
  'kind', 'preview', 'chars', 'pinned', 'sourceApp', 'firstCopiedAt', 'lastCopiedAt', 'copyCount', 'byteSize', 'width',
  'height', 'thumb', 'order',
] as const satisfies ReadonlyArray<keyof ClipEntry>;

// After a copy only the entry that moved has changed; drawing 500 rows with their pictures again is most of what a
// refresh would cost.
const sameEntry = (old: ClipEntry, entry: ClipEntry) => FIELDS.every((field) => old[field] === entry[field]);

// Whether `entry` is listed above `other`: the pinned first, each group by its order, the larger first.
const above = (entry: ClipEntry, other: ClipEntry) =>
  entry.pinned !== other.pinned ? entry.pinned : entry.order > other.order;

// The list shown with one change of an entry made to it, as the core would list it now, or null when only the core
// can tell: a search's answer, or a list at its limit whose entry moved or went below its last row, where the entry
// that follows that row was never sent. An entry of another kind than the one shown leaves the list.
export function mended(
  shown: ClipEntry[], change: Extract<ClipChange, { change: 'entry' | 'removed' }>, limit: number,
  kind: ClipKind | undefined, searching: boolean,
): ClipEntry[] | null {
  const id = change.change === 'entry' ? change.entry.id : change.id;
  const rest = shown.filter((entry) => entry.id !== id);
  const full = shown.length >= limit;
  const entry = change.change === 'entry' && (kind === undefined || change.entry.kind === kind) ? change.entry : null;
  if (entry === null) {
    if (rest.length === shown.length) return shown;
    return full ? null : rest;
  }
  if (searching) return null;
  const at = rest.findIndex((other) => above(entry, other));
  if (at === -1 && full) return rest.length === shown.length ? shown : null;
  const next = [...rest];
  next.splice(at === -1 ? rest.length : at, 0, entry);
  return next.slice(0, limit);
}

export interface ClipboardData {
  entries: ClipEntry[];
  status: ClipStatus | null;
  error: string | null;
  setError: (error: string | null) => void;
}

// The history and the recording status of one view. Both are read again shortly after every change of what the view
// asks for. When the core says an entry changed, that entry is put in its place in the list shown, and the list is
// read again only where the core alone can tell: a search, or after a clear; the status is read at every change.
export function useClipboardData(query: string, limit: number, kind: ClipKind | undefined): ClipboardData {
  const asked = { asked: [query, limit, kind], delayMs: REFRESH_DELAY_MS, event: 'clipboard://changed' };
  const history = useCoreRead(() => {
    const trimmed = query.trim();
    return trimmed === '' ? commandApi.clipList(limit, kind) : commandApi.clipSearch(trimmed, limit, kind);
  }, {
    ...asked,
    keep: (shown, found) => keepUnchanged(shown, found, sameEntry),
    mend: (shown, payload) => {
      const change = payload as ClipChange | null;
      if (shown === undefined || !change) return null;
      if (change.change === 'status') return shown;
      if (change.change === 'history') return null;
      return mended(shown, change, limit, kind, query.trim() !== '');
    },
  });
  const status = useCoreRead(() => commandApi.clipStatus(), asked);
  return { entries: history.value ?? [], status: status.value ?? null, error: history.error, setError: history.setError };
}
