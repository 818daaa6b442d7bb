import type { PortEntry } from '../lib/bridge';

// The key of a row across rescans: the port and the owner, which is the pid or, for a process we may not
// inspect, its user. Row states hang on it, so a confirmation survives the scans that keep the row.
export function rowKey(row: PortEntry): string {
  return `${row.port}:${row.pid ?? row.user ?? ''}`;
}

// Digits look for a port or pid by its beginning, so "80" finds 80, 8000 and 8080; any other text looks inside
// the names that describe the owner.
export function filterRows(rows: readonly PortEntry[], query: string): readonly PortEntry[] {
  const q = query.trim().toLowerCase();
  if (q === '') return rows;
  if (/^[0-9]+$/.test(q)) {
    return rows.filter((row) => String(row.port).startsWith(q) || (row.pid !== null && String(row.pid).startsWith(q)));
  }
  return rows.filter((row) =>
    [row.process, row.cmdline, row.user, row.container?.name, row.container?.image].some(
      (text) => typeof text === 'string' && text.toLowerCase().includes(q),
    ),
  );
}

// Who a row shows as its owner: the publishing container, a process hidden from us (only its user is known), no
// process at all although the scan could see every one (as root), or the process itself.
export type OwnerForm = 'container' | 'hidden' | 'unknown' | 'process';

export function ownerForm(row: PortEntry): OwnerForm {
  if (row.container) return 'container';
  if (row.pid === null) return row.ownerHidden ? 'hidden' : 'unknown';
  return 'process';
}

// What the danger button of a row does. A container is stopped through its engine even when its process is
// visible too, so the engine does not simply start it again.
export type DangerAction = 'stop' | 'kill' | null;

export function dangerAction(row: PortEntry): DangerAction {
  if (row.container) return 'stop';
  if (row.pid !== null) return 'kill';
  return null;
}

// The rows of a new scan laid out as the table showed them before, for a pointer that rests on the table: a row
// keeps its place with its new data, a row that is gone keeps its place too (marked gone), and new rows come at the
// end. So the row under the pointer is still the one the user aimed at when the next click lands.
export function holdOrder(shown: readonly ShownRow[], scanned: readonly PortEntry[]): ShownRow[] {
  const fresh = new Map(scanned.map((row) => [rowKey(row), row]));
  const held: ShownRow[] = shown.map(({ row }) => {
    const now = fresh.get(rowKey(row));
    return now ? { row: now, gone: false } : { row, gone: true };
  });
  const known = new Set(shown.map(({ row }) => rowKey(row)));
  for (const row of scanned) if (!known.has(rowKey(row))) held.push({ row, gone: false });
  return held;
}

export interface ShownRow {
  row: PortEntry;
  gone: boolean;
}
