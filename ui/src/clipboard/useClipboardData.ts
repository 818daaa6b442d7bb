import { useCallback, useEffect, useRef, useState } from 'react';
import { commandApi, useCoreEvent, useMounted } from '../lib/bridge';
import type { ClipEntry, ClipKind, ClipStatus } from '../lib/bridge';
import { errorText } from '../lib/errorText';

// Typing sends one request, this long after the last key.
export const REFRESH_DELAY_MS = 60;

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
        setEntries(found);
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
