import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { MouseEvent } from 'react';

// Whether the pointer really moved. When rows appear or move under a pointer at rest (a window shown under it, a
// list that changed), the web view sends a mouse move of its own at the same screen position; only a move to
// another position is the user's. The first move seen gives no position to compare with and does not count.
// The position is forgotten when the window loses the focus, as it does before it hides, and not when the page
// hears that it was shown: the web view's move under the resting pointer may come before that word, and the
// user's first move would then be taken for it.
export function usePointerMoves() {
  const at = useRef<string | null>(null);
  const moved = useCallback((event: MouseEvent) => {
    const here = `${event.screenX},${event.screenY}`;
    const real = at.current !== null && at.current !== here;
    at.current = here;
    return real;
  }, []);
  // Once the pointer has left, or the window went away, it may come back anywhere.
  const forget = useCallback(() => {
    at.current = null;
  }, []);
  useEffect(() => {
    window.addEventListener('blur', forget);
    return () => window.removeEventListener('blur', forget);
  }, [forget]);
  return { moved, forget };
}

// The rows in the order they were shown, with their entries' new contents: entries that are new come first (the
// lists are newest first), entries that have gone are left out.
export function keepOrder<T extends { id: number }>(order: readonly number[], entries: readonly T[]): T[] {
  const byId = new Map(entries.map((entry) => [entry.id, entry]));
  const known = new Set(order);
  return [...entries.filter((entry) => !known.has(entry.id)), ...order.flatMap((id) => byId.get(id) ?? [])];
}

// A list that reorders itself (a copy or a pin moves the entry to the top) keeps its rows in place while the pointer
// rests over it, so that a second click where the first one was hits the same entry. The first real movement of
// the pointer, or its leaving the list, shows the new order. `view` names what is listed (query and kind): a new
// one is shown in its own order at once.
export function useSteadyRows<T extends { id: number }>(entries: readonly T[], view: string) {
  const { moved, forget } = usePointerMoves();
  const [order, setOrder] = useState<readonly number[] | null>(null);
  const rows = useMemo(() => (order === null ? entries : keepOrder(order, entries)), [order, entries]);
  const shown = useRef<readonly number[]>([]);
  const shownView = useRef(view);
  const over = useRef(false);

  useLayoutEffect(() => {
    const hold = over.current && shownView.current === view;
    const before = shown.current;
    shownView.current = view;
    setOrder((held) => (hold ? held ?? before : null));
  }, [entries, view]);
  useLayoutEffect(() => {
    shown.current = rows.map((row) => row.id);
  }, [rows]);

  const onMouseMove = useCallback((event: MouseEvent) => {
    over.current = true;
    if (moved(event)) setOrder(null);
  }, [moved]);
  const onMouseLeave = useCallback(() => {
    over.current = false;
    forget();
    setOrder(null);
  }, [forget]);
  return { rows, onMouseMove, onMouseLeave };
}
