import { useEffect, useState } from 'react';
import type { Dispatch, SetStateAction } from 'react';
import { commandApi, listen } from '../lib/bridge';
import type { UpdateInfo } from '../lib/bridge';

// The update state as the core last told this view: the reply of update_status on mount, then every
// "update://status". Null until the first answer; a failed first read waits for the next event.
export function useUpdateInfo(): [UpdateInfo | null, Dispatch<SetStateAction<UpdateInfo | null>>] {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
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
