import { commandApi } from '../lib/bridge';
import type { UpdateInfo, UpdateStatus } from '../lib/bridge';
import { useCoreRead } from '../lib/coreRead';

// When this page last heard of a failure: the core's failed status carries no time. Every status the core sends
// and every check's answer is news, so a check that fails as the last one did shows its own time; the reply of
// update_status is not, so a panel opened later shows when the banner, which lives as long as the main window,
// heard of it.
let failure: { key: string; at: number } | null = null;

function hear(info: UpdateInfo, news: boolean) {
  if (info.status.state !== 'error') return;
  const key = JSON.stringify(info.status);
  if (news || failure?.key !== key) failure = { key, at: Date.now() };
}

export function failedAt(status: UpdateStatus): number | null {
  return status.state === 'error' && failure?.key === JSON.stringify(status) ? failure.at : null;
}

// Takes an answer of the core as the view's copy; `news` when it reports something that just happened.
export type TakeUpdateInfo = (info: UpdateInfo, news?: boolean) => void;

// The update state as the core last told this view: the reply of update_status on mount, then every
// "update://status". Null until the first answer; a failed first read waits for the next event.
export function useUpdateInfo(): [UpdateInfo | null, TakeUpdateInfo] {
  const { value, take } = useCoreRead(() => commandApi.updateStatus(), {
    event: 'update://status',
    fromEvent: (payload) => payload as UpdateInfo,
    keep: (_shown, found, news) => {
      hear(found, news);
      return found;
    },
  });
  return [value ?? null, take];
}
