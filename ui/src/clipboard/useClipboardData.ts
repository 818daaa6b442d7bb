import { useCallback, useEffect, useRef, useState } from 'react';
import { commandApi, useCoreEvent, useMounted } from '../lib/bridge';
import type { ClipEntry, ClipKind, ClipStatus } from '../lib/bridge';
import { errorText } from '../lib/errorText';

// Typing sends one request, this long after the last key.
export const REFRESH_DELAY_MS = 60;

const FIELDS = [
  'kind', 'preview', 'chars', 'pinned', 'sourceApp', 'firstCopiedAt', 'lastCopiedAt', 'copyCount', 'byteSize', 'width',
  'height', 'thumb',
] as const satisfies ReadonlyArray<keyof ClipEntry>;

// Every answer is freshly parsed, so each entry of it is a new object even when nothing about it changed. The
// entries already shown are kept as they were, which lets their rows skip drawing themselves again: after a copy
// only the entry that moved has changed, and drawing 500 rows with their pictures again is most of what a refresh
// would cost.
function keepUnchanged(shown: ClipEntry[], found: ClipEntry[]): ClipEntry[] {
  const byId = new Map(shown.map((entry) => [entry.id, entry]));
  const kept = found.map((entry) => {
    const old = byId.get(entry.id);
    return old && FIELDS.every((field) => old[field] === entry[field]) ? old : entry;
  });
  return kept.length === shown.length && kept.every((entry, i) => entry === shown[i]) ? shown : kept;
}

export interface ClipboardData {
  entries: ClipEntry[];
  status: ClipStatus | null;
  error: string | null;
  setError: (error: string | null) => void;
  refresh: () => Promise<void>;
}

// The history and the recording status of one view. Both are read again shortly after every change of what the view
// asks for, and at once whenever the core says the history changed.
export function useClipboardData(query: string, limit: number, kind: ClipKind | undefined): ClipboardData {
  const [entries, setEntries] = useState<ClipEntry[]>([]);
  const [status, setStatus] = useState<ClipStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();
  const asked = useRef({ query, limit, kind });
  asked.current = { query, limit, kind };
  // Every read takes a number; only the latest one's answer lands, so a slow search for an older text never
  // replaces the list of a newer one.
  const latest = useRef(0);

  const refresh = useCallback(async () => {
    const serial = ++latest.current;
    const { query: text, limit: most, kind: only } = asked.current;
    const trimmed = text.trim();
    const statusRead = commandApi.clipStatus().then(
      (reply) => {
        if (mounted() && serial === latest.current) setStatus(reply);
      },
      () => {},
    );
    try {
      const found = trimmed === '' ? await commandApi.clipList(most, only) : await commandApi.clipSearch(trimmed, most, only);
      if (mounted() && serial === latest.current) {
        setEntries((shown) => keepUnchanged(shown, found));
        setError(null);
      }
    } catch (failure) {
      if (mounted() && serial === latest.current) setError(errorText(failure));
    }
    await statusRead;
  }, [mounted]);

  useEffect(() => {
    const timer = setTimeout(() => void refresh(), REFRESH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, limit, kind, refresh]);

  useCoreEvent('clipboard://changed', () => void refresh());

  return { entries, status, error, setError, refresh };
}
