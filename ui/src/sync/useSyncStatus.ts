import { commandApi } from '../lib/bridge';
import type { SyncStatus } from '../lib/bridge';
import { useCoreRead } from '../lib/coreRead';

// The sync status as the core last told it: the reply of sync_status on mount, then every "sync://status".
// Null until the first answer.
export function useSyncStatus(): SyncStatus | null {
  const { value } = useCoreRead(() => commandApi.syncStatus(), {
    event: 'sync://status',
    fromEvent: (payload) => payload as SyncStatus,
  });
  return value ?? null;
}
