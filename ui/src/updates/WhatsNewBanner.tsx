import { useEffect, useState } from 'react';
import { commandApi } from '../lib/bridge';
import { markWhatsNewSeen, whatsNewSeen } from '../lib/whatsNew';
import { Icon } from '../frame/Icon';
import { builtInReleaseNotes, releaseNotesOf, useI18n } from '../i18n';
import { ownNotes } from './notes';
import { ReleaseNotes } from './ReleaseNotes';
import './updates.css';

// Once per version: the notes of the version now running, until the user closes them. A first installation
// shows none, as the welcome screen marks its version seen.
export function WhatsNewBanner() {
  const { t } = useI18n();
  // The version whose notes wait to be seen; null while there is none or it is not known yet.
  const [version, setVersion] = useState<string | null>(null);
  const [notesOpen, setNotesOpen] = useState(false);

  useEffect(() => {
    let mounted = true;
    Promise.all([commandApi.updateStatus(), commandApi.onboarding()]).then(
      ([info, onboarding]) => {
        if (!mounted) return;
        if (!onboarding.done) markWhatsNewSeen(info.currentVersion);
        else if (whatsNewSeen() !== info.currentVersion) setVersion(info.currentVersion);
      },
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, []);

  if (version === null) return null;
  // Read at each render, so the notes follow the language.
  const notes = ownNotes(version, releaseNotesOf(), builtInReleaseNotes('en'));
  if (notes === null) return null;
  const close = () => {
    markWhatsNewSeen(version);
    setVersion(null);
  };
  return (
    <div className="update-banner whatsnew-banner" role="status">
      <div className="update-banner-row">
        <Icon name="check" />
        <span className="update-banner-text">{t('update.updated', { version })}</span>
        <span className="spacer" />
        <button type="button" className="btn whats-new-toggle" onClick={() => setNotesOpen((open) => !open)}>
          {t('update.whatsNew')}
          <Icon name="chevronDown" className={notesOpen ? 'flip' : undefined} />
        </button>
        <button type="button" className="btn icon-only" title={t('common.close')} aria-label={t('common.close')} onClick={close}>
          <Icon name="xmark" />
        </button>
      </div>
      {notesOpen && <ReleaseNotes markdown={notes} />}
    </div>
  );
}
