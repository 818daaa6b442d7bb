import { useCallback, useEffect, useRef, useState } from 'react';
import { listen, useMounted, useVisibleInterval } from './bridge';
import { errorText } from './errorText';

export interface CoreReadOptions<T> {
  // What the read asks (a search's text, a limit): when any of it changes the question is new, read this
  // `delayMs` after its last change (the opening question at once), and the answer to an earlier question is dropped whenever it comes, so a
  // slow search for an older text never replaces the list of a newer one.
  asked?: readonly unknown[];
  delayMs?: number;
  // The core's word that the answer changed: the view reads again, or, with `fromEvent`, takes the word's payload
  // as the answer, newer than any read still out.
  event?: string;
  fromEvent?: (payload: unknown) => T;
  // Or, where the word says what changed, makes the answer from what is shown and the word's payload: null reads
  // again. While a read is out the view reads again instead, as what it shows may predate that read's question.
  mend?: (shown: T | undefined, payload: unknown) => T | null;
  // Changes each time the window is shown or switched to the view; each change reads again.
  shownSignal?: number;
  // Read again this often while the page is visible. A hidden page's timer stops, so a session that lives in the
  // tray costs no work and no wake-ups.
  pollMs?: number;
  // Makes what is shown from what was shown and an answer as it lands (keeping unchanged rows as they were, so
  // they are not drawn again); `news` when the answer is the core's word rather than the reply of a read.
  keep?: (shown: T | undefined, found: T, news: boolean) => T;
}

export interface CoreRead<T> {
  // Undefined until the first answer.
  value: T | undefined;
  // The last read's failure, until a read succeeds.
  error: string | null;
  setError: (error: string | null) => void;
  // Reads again; resolves when the read it joined is back.
  refresh: () => Promise<void>;
  // An answer the view got another way (a command's reply): newer than any read still out.
  take: (found: T, news?: boolean) => void;
}

// Keeps a view's copy of something the core holds: one read at mount, one for each new question, each change of
// `shownSignal`, each `event`, and each `pollMs` while the page is visible; nothing once the view is unmounted.
// A new question reads at once beside any older read out. Reading the same question again keeps one read out at a
// time: a period that ends while a read is out passes without one, so a slow answer never piles reads up, and a
// read asked for meanwhile (an event, a show, `refresh`) runs once when it is back.
export function useCoreRead<T>(read: () => Promise<T> | T, options: CoreReadOptions<T> = {}): CoreRead<T> {
  const { asked = [], delayMs = 0, event, shownSignal, pollMs } = options;
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();
  // A new function on each render must not count as a reason to read.
  const readRef = useRef(read);
  readRef.current = read;
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const shown = useRef<T | undefined>(undefined);
  // Every read and every answer taken gets a number. A reply lands only while no newer question was asked and no
  // newer answer taken.
  const counter = useRef(0);
  const question = useRef(0);
  const taken = useRef(0);
  const out = useRef<Promise<void> | null>(null);
  const again = useRef(false);

  const land = useCallback((found: T, news: boolean) => {
    const keep = optionsRef.current.keep;
    const next = keep ? keep(shown.current, found, news) : found;
    shown.current = next;
    setValue(() => next);
    setError(null);
  }, []);

  const take = useCallback((found: T, news = false) => {
    taken.current = ++counter.current;
    if (mounted()) land(found, news);
  }, [land, mounted]);

  const start = useCallback((): Promise<void> => {
    const serial = ++counter.current;
    const current = () => mounted() && serial > question.current && serial > taken.current;
    const result = readRef.current();
    // A read that answers at once (one that keeps its own state) has nothing to wait for.
    if (!(result instanceof Promise)) {
      if (current()) land(result, false);
      return Promise.resolve();
    }
    const reading: Promise<void> = result.then(
      (found) => {
        if (current()) land(found, false);
      },
      (failure: unknown) => {
        if (current()) setError(errorText(failure));
      },
    ).finally(() => {
      if (out.current !== reading) return;
      out.current = null;
      if (again.current && mounted()) {
        again.current = false;
        void start();
      }
    });
    out.current = reading;
    return reading;
  }, [land, mounted]);

  // A new question reads at once and drops what is out. The same question read again joins a read out; asked for
  // (not a period's), it reads once more after it.
  const next = useCallback((kind: 'new' | 'again' | 'period'): Promise<void> => {
    if (kind === 'new') {
      question.current = counter.current;
      again.current = false;
      return start();
    }
    if (out.current) {
      if (kind === 'again') again.current = true;
      return out.current;
    }
    return start();
  }, [start]);

  // The question last read: one still waiting for its delay stays new when a show comes meanwhile.
  const lastAsked = useRef<readonly unknown[] | null>(null);
  useEffect(() => {
    const before = lastAsked.current;
    if (before !== null && before.length === asked.length && before.every((item, i) => Object.is(item, asked[i]))) {
      void next('again');
      return;
    }
    const ask = () => {
      lastAsked.current = asked;
      void next('new');
    };
    // Only a change waits, for the typing to pause: the view's opening question has nothing to wait for.
    if (delayMs <= 0 || before === null) {
      ask();
      return;
    }
    const timer = setTimeout(ask, delayMs);
    return () => clearTimeout(timer);
  }, [...asked, shownSignal, delayMs, next]);

  useEffect(() => {
    if (!event) return;
    return listen(event, (payload) => {
      const { fromEvent, mend } = optionsRef.current;
      if (fromEvent) return take(fromEvent(payload), true);
      const mended = mend && !out.current ? mend(shown.current, payload) : null;
      if (mended !== null) take(mended, true);
      else void next('again');
    });
  }, [event, next, take]);

  useVisibleInterval(() => void next('period'), pollMs ?? 0, pollMs !== undefined, false);

  const refresh = useCallback(() => next('again'), [next]);
  return { value, error, setError, refresh, take };
}

// Every answer is freshly parsed, so each row of it is a new object even when nothing about it changed. The rows
// already shown are kept as they were (and the list itself when no row changed), which lets their views skip
// drawing themselves again: after one change only the row that changed is drawn.
export function keepUnchanged<Row extends { id: unknown }>(
  shown: readonly Row[] | undefined,
  found: Row[],
  same: (old: Row, row: Row) => boolean,
): Row[] {
  if (!shown) return found;
  const byId = new Map(shown.map((row) => [row.id, row]));
  const kept = found.map((row) => {
    const old = byId.get(row.id);
    return old && same(old, row) ? old : row;
  });
  return kept.length === shown.length && kept.every((row, i) => row === shown[i]) ? (shown as Row[]) : kept;
}
