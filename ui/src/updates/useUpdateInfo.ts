import { useEffect, useState } from 'react';
import type { Dispatch, SetStateAction } from 'react';
import { commandApi, listen } from '../lib/bridge';
import type { UpdateInfo, UpdateStatus } from '../lib/bridge';

// When this page first heard of the failure it holds now: the core's failed status carries no time, and the
// banner, which lives as long as the main window, hears of it as soon as it happens.
let failure: { key: string; at: number } | null = null;

function noteFailure(info: UpdateInfo | null) {
  if (info?.status.state !== 'error') return;
  const key = JSON.stringify(info.status);
  if (failure?.key !== key) failure = { key, at: Date.now() };
}

export function failedAt(status: UpdateStatus): number | null {
  return status.state === 'error' && failure?.key === JSON.stringify(status) ? failure.at : null;
}

// The update state as the core last told this view: the reply of update_status on mount, then every
// "update://status". Null until the first answer; a failed first read waits for the next event.
export function useUpdateInfo(): [UpdateInfo | null, Dispatch<SetStateAction<UpdateInfo | null>>] {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  noteFailure(info);
  useEffect(() => {
    let mounted = true;
    const stop = listen('update://status', (payload) => {
      if (mounted) setInfo(payload as UpdateInfo);
    });
    commandApi.updateStatus().then(
      // An event that came before the reply is newer than it.
      (reply) => mounted && setInfo((current) => current ?? reply),
      () => {},
    );
    return () => {
      mounted = false;
      stop();
    };
  }, []);
  return [info, setInfo];
}
