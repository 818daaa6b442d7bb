import { useState } from 'react';
import { commandApi } from '../lib/bridge';
import type { UpdateStatus } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { Icon } from '../frame/Icon';
import { useI18n } from '../i18n';
import { progressText, shownVersion, updateNotes } from './notes';
import { ReleaseNotes } from './ReleaseNotes';
import { useUpdateInfo } from './useUpdateInfo';
import './updates.css';

type T = ReturnType<typeof useI18n>['t'];

function bannerText(status: UpdateStatus, version: string, failure: string | null, t: T): string {
  switch (status.state) {
    case 'downloading':
      return t('update.downloading', { version, progress: progressText(status) });
    case 'installing':
      return t('update.installing', { version });
    case 'error':
      return t('update.failed', { error: failure ?? status.message });
    default:
      return t('update.available', { version });
  }
}

// Above the content of every tab while an update is available, on its way in, or failed to install.
export function UpdateBanner() {
  const { t, lang } = useI18n();
  const [info] = useUpdateInfo();
  // Both live only as long as the page: Later hides one version until the next load.
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [notesOpen, setNotesOpen] = useState(false);

  if (info === null) return null;
  const { status } = info;
  const version = shownVersion(status);
  if (version === null || version === dismissed) return null;
  const notes = updateNotes(status, lang);

  const install = () => {
    setFailure(null);
    commandApi.updateInstall().catch((err) => setFailure(errorText(err)));
  };
  const later = (
    <button type="button" className="btn" onClick={() => setDismissed(version)}>
      {t('update.later')}
    </button>
  );
  return (
    <div className={`update-banner ${status.state}`} role="status">
      <div className="update-banner-row">
        <Icon name="refresh" />
        <span className="update-banner-text">{bannerText(status, version, failure, t)}</span>
        <span className="spacer" />
        {status.state === 'available' && (
          <>
            {notes !== null && (
              <button type="button" className="btn whats-new-toggle" onClick={() => setNotesOpen((open) => !open)}>
                {t('update.whatsNew')}
                <Icon name="chevronDown" className={notesOpen ? 'flip' : undefined} />
              </button>
            )}
            <button type="button" className="btn primary" onClick={install}>
              {t('update.now')}
            </button>
            {later}
          </>
        )}
        {status.state === 'error' && (
          <>
            <button type="button" className="btn primary" onClick={install}>
              {t('update.retry')}
            </button>
            {later}
          </>
        )}
      </div>
      {status.state === 'available' && notesOpen && notes !== null && <ReleaseNotes markdown={notes} />}
    </div>
  );
}
