// The popup's selection names its entry, so that a change that moves it (a pin, a copy) keeps that entry selected.
// The row number stands in while no entry is named (after a show or a new query: the newest) and when the named
// one has gone (a delete: the row that took its place).
export interface Selection {
  id: number | null;
  index: number;
}

export const FIRST: Selection = { id: null, index: 0 };

export function selectedIndex(entries: ReadonlyArray<{ id: number }>, selection: Selection): number {
  const at = selection.id === null ? -1 : entries.findIndex((entry) => entry.id === selection.id);
  return at >= 0 ? at : Math.max(0, Math.min(selection.index, entries.length - 1));
}

export function selectRow(entries: ReadonlyArray<{ id: number }>, index: number): Selection {
  const at = Math.max(0, Math.min(index, entries.length - 1));
  return { id: entries[at]?.id ?? null, index: at };
}

export function moveSelection(entries: ReadonlyArray<{ id: number }>, selection: Selection, by: number): Selection {
  return selectRow(entries, selectedIndex(entries, selection) + by);
}
