import { commandApi } from '../lib/bridge';
import type { ClipEntry, ClipKind, ClipStatus } from '../lib/bridge';
import { keepUnchanged, useCoreRead } from '../lib/coreRead';

// Typing sends one request, this long after the last key.
export const REFRESH_DELAY_MS = 60;

const FIELDS = [
  'kind', 'preview', 'chars', 'pinned', 'sourceApp', 'firstCopiedAt', 'lastCopiedAt', 'copyCount', 'byteSize', 'width',
  'height', 'thumb',
] as const satisfies ReadonlyArray<keyof ClipEntry>;

// After a copy only the entry that moved has changed; drawing 500 rows with their pictures again is most of what a
// refresh would cost.
const sameEntry = (old: ClipEntry, entry: ClipEntry) => FIELDS.every((field) => old[field] === entry[field]);

export interface ClipboardData {
  entries: ClipEntry[];
  status: ClipStatus | null;
  error: string | null;
  setError: (error: string | null) => void;
}

// The history and the recording status of one view. Both are read again shortly after every change of what the view
// asks for, and at once whenever the core says the history changed.
export function useClipboardData(query: string, limit: number, kind: ClipKind | undefined): ClipboardData {
  const asked = { asked: [query, limit, kind], delayMs: REFRESH_DELAY_MS, event: 'clipboard://changed' };
  const history = useCoreRead(() => {
    const trimmed = query.trim();
    return trimmed === '' ? commandApi.clipList(limit, kind) : commandApi.clipSearch(trimmed, limit, kind);
  }, { ...asked, keep: (shown, found) => keepUnchanged(shown, found, sameEntry) });
  const status = useCoreRead(() => commandApi.clipStatus(), asked);
  return { entries: history.value ?? [], status: status.value ?? null, error: history.error, setError: history.setError };
}
