import { useEffect, useState } from 'react';
import { commandApi, listen } from '../lib/bridge';
import type { SyncStatus } from '../lib/bridge';

// The sync status as the core last told it: the reply of sync_status on mount, then every "sync://status".
// Null until the first answer.
export function useSyncStatus(): SyncStatus | null {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  useEffect(() => {
    let mounted = true;
    const stop = listen('sync://status', (payload) => {
      if (mounted) setStatus(payload as SyncStatus);
    });
    commandApi.syncStatus().then(
      // An event that came before the reply is newer than it.
      (reply) => mounted && setStatus((current) => current ?? reply),
      () => {},
    );
    return () => {
      mounted = false;
      stop();
    };
  }, []);
  return status;
}
