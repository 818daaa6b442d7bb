import { useEffect, useState } from 'react';
import { commandApi } from '../lib/bridge';
import type { UpdateStatus } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { relativeTime, timeOfDay, useI18n } from '../i18n';
import { progressText, shownVersion, updateNotes } from './notes';
import { ReleaseNotes } from './ReleaseNotes';
import { failedAt, useUpdateInfo } from './useUpdateInfo';
import './updates.css';

type T = ReturnType<typeof useI18n>['t'];

function statusText(status: UpdateStatus, t: T): string {
  switch (status.state) {
    case 'idle':
      return t('update.notChecked');
    case 'checking':
      return t('update.checking');
    case 'upToDate':
      return t('update.upToDate', { time: relativeTime(status.checkedAt) });
    case 'available':
      return t('update.available', { version: status.version });
    case 'downloading':
      return t('update.downloading', { version: status.version, progress: progressText(status) });
    case 'installing':
      return t('update.installing', { version: status.version });
    case 'error':
      return t('update.failed', { error: status.message });
  }
}

const BUSY = new Set<UpdateStatus['state']>(['checking', 'downloading', 'installing']);
// A check that fails at once (no network) answers in a few milliseconds: it shows as running at least this long,
// so the user sees that it ran.
const SHOWN_CHECK_MS = 600;

// The updates section of the settings tab: what runs, what the last check found, checking by hand, installing,
// and the switch for automatic checks.
export function UpdatesPanel() {
  const { t, lang } = useI18n();
  const [info, take] = useUpdateInfo();
  const [error, setError] = useState<string | null>(null);
  // A check asked for here is under way; the core's answer may come before any status says "checking".
  const [checking, setChecking] = useState(false);
  // Whether the last check was the user's own: the failure of an automatic one is no alarm.
  const [asked, setAsked] = useState(false);
  const state = info?.status.state;
  useEffect(() => {
    if (state === 'checking' && !checking) setAsked(false);
  }, [state]);

  if (info === null) return null;
  const { status } = info;
  const check = () => {
    setChecking(true);
    setAsked(true);
    const shown = new Promise((resolve) => setTimeout(resolve, SHOWN_CHECK_MS));
    commandApi
      .updateCheck()
      .then((reply) => take(reply, true), fail)
      .then(() => shown)
      .finally(() => setChecking(false));
  };
  const failed = failedAt(status);
  const line = checking ? t('update.checking') : statusText(status, t);
  const alarm = status.state === 'error' && (asked || status.version !== null);
  const version = shownVersion(status);
  const notes = updateNotes(status, lang);
  const fail = (err: unknown) => setError(errorText(err));

  return (
    <div className="update-settings">
      <p className="update-line">
        {t('update.current', { version: info.currentVersion })}
        {' · '}
        <span className={alarm && !checking ? 'update-error' : 'muted'}>
          {line}
          {!checking && failed !== null && ` · ${timeOfDay(failed)}`}
        </span>
      </p>
      <div className="update-buttons">
        {version !== null && (status.state === 'available' || status.state === 'error') && (
          <button type="button" className="btn primary" onClick={() => commandApi.updateInstall().catch(fail)}>
            {t('update.installVersion', { version })}
          </button>
        )}
        <button
          type="button"
          className="btn"
          disabled={checking || BUSY.has(status.state)}
          onClick={check}
        >
          {t('update.checkNow')}
        </button>
      </div>
      {notes !== null && <ReleaseNotes markdown={notes} />}
      <label className="switch">
        <input
          type="checkbox"
          checked={info.autoCheck}
          onChange={(event) => commandApi.updateSetAuto(event.target.checked).then((reply) => take(reply), fail)}
        />
        <span>{t('update.auto')}</span>
      </label>
      <p className="small muted">{t('update.explain')}</p>
      {error !== null && <div className="banner error">{error}</div>}
    </div>
  );
}
