import { useReducer } from 'react';
import { useVisibleInterval } from '../lib/bridge';
import type { SyncStatus } from '../lib/bridge';
import { relativeTime, useI18n } from '../i18n';
import { clampText } from '../lib/errorText';
import { useSyncStatus } from './useSyncStatus';
import './sync.css';

// The relative time of the last pass moves on without any event, while the window is seen.
const REDRAW_MS = 30_000;

function footerText(status: SyncStatus, t: ReturnType<typeof useI18n>['t']): string {
  const error = clampText(status.lastError ?? '');
  switch (status.state) {
    case 'disabled':
      return t('sync.footer.off');
    case 'locked':
      return t('sync.footer.locked');
    case 'keyring':
      return t('sync.footer.keyring');
    case 'syncing':
      return t('sync.footer.syncing');
    case 'offline':
      return t('sync.footer.offline', { error });
    case 'error':
      return t('sync.footer.error', { error });
    default:
      return status.lastSyncAt !== null
        ? t('sync.footer.synced', { time: relativeTime(status.lastSyncAt) })
        : t('sync.footer.ready');
  }
}

// One line at the foot of the main window; a click opens the settings tab.
export function SyncFooter({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { t } = useI18n();
  const status = useSyncStatus();
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useVisibleInterval(redraw, REDRAW_MS);

  if (status === null) return null;
  return (
    <footer className={`sync-footer ${status.state}`} title={t('sync.footer.title')} onClick={onOpenSettings}>
      <span className="dot" /> {footerText(status, t)}
    </footer>
  );
}
