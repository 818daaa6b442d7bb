import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { Icon } from '../frame/Icon';
import type { TabViewProps } from '../frame/tabs';
import { dateTime, numberText, relativeTime, useI18n } from '../i18n';
import { commandApi } from '../lib/bridge';
import type { ClipEntry, ClipKind } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { focusAtTop } from '../lib/focus';
import { WindowedList } from '../lib/WindowedList';
import { SearchField } from '../lib/SearchField';
import { fileLines, tooLargeKey } from './entries';
import { EntryContent } from './Entry';
import { KindFilter } from './KindFilter';
import { useSteadyRows } from './pointer';
import { RecordingControl } from './RecordingControl';
import { useClipboardData } from './useClipboardData';
import './clipboard.css';

export const TAB_LIMIT = 500;
// A row of two lines of text and its meta line, until it has been drawn.
const ROW_ESTIMATE_PX = 72;
const entryId = (entry: ClipEntry) => entry.id;
export const TOAST_MS = 2_000;

interface RowProps {
  entry: ClipEntry;
  onCopy: (entry: ClipEntry) => void;
  onPin: (entry: ClipEntry) => void;
  onDelete: (entry: ClipEntry) => void;
}

// One entry of the history. It draws again only when its entry or the language changes, not on every key typed.
const ClipRow = memo(function ClipRow({ entry, onCopy, onPin, onDelete }: RowProps) {
  const { t } = useI18n();
  return (
    <li className={`clip-entry${entry.pinned ? ' pinned' : ''}`}>
      <button
        type="button"
        className={`icon pin${entry.pinned ? ' on' : ''}`}
        title={t(entry.pinned ? 'common.unpin' : 'clip.pinHint')}
        aria-label={t(entry.pinned ? 'common.unpin' : 'clip.pinHint')}
        onClick={() => onPin(entry)}
      >
        <Icon name={entry.pinned ? 'starFill' : 'star'} />
      </button>
      <div className="clip-main" role="button" tabIndex={0} title={t('clip.clickToCopy')} onClick={() => onCopy(entry)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') onCopy(entry);
        }}>
        <div className="clip-body">
          <EntryContent entry={entry} compact={false} />
          <div className="note-meta muted small">
            <span title={t('clip.firstCopied', { time: dateTime(entry.firstCopiedAt) })}>
              {relativeTime(entry.lastCopiedAt)}
            </span>
            {entry.copyCount > 1 && <span> {t('clip.copiedTimes', { n: entry.copyCount })}</span>}
            {entry.kind === 'text' && <span> {t('clip.chars', { n: numberText(entry.chars) })}</span>}
            {entry.kind === 'files' && <span> · {t('clip.files', { n: fileLines(entry.preview).length })}</span>}
          </div>
        </div>
      </div>
      <button type="button" className="icon delete" title={t('common.delete')} aria-label={t('common.delete')}
        onClick={() => onDelete(entry)}>
        <Icon name="xmark" />
      </button>
    </li>
  );
});

export function ClipboardTab({ focusSignal }: TabViewProps) {
  const { t } = useI18n();
  const [query, setQuery] = useState('');
  const [kind, setKind] = useState<ClipKind | undefined>(undefined);
  const [confirming, setConfirming] = useState(false);
  const [toast, setToast] = useState<{ text: string; serial: number } | null>(null);
  const { entries, status, error, setError } = useClipboardData(query, TAB_LIMIT, kind);
  const searchRef = useRef<HTMLInputElement>(null);
  const { rows, onMouseMove, onMouseLeave } = useSteadyRows(entries, `${kind ?? ''} ${query}`);

  useEffect(() => {
    focusAtTop(searchRef.current);
  }, [focusSignal]);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const say = useCallback((text: string) => setToast((old) => ({ text, serial: (old?.serial ?? 0) + 1 })), []);
  const fail = useCallback((failure: unknown) => setError(errorText(failure)), [setError]);

  const copy = useCallback((entry: ClipEntry) => {
    commandApi.clipCopy(entry.id).then(() => say(t('clip.copiedToClipboard')), fail);
  }, [say, fail, t]);
  const pin = useCallback((entry: ClipEntry) => {
    commandApi.clipPin(entry.id, !entry.pinned).catch(fail);
  }, [fail]);
  const remove = useCallback((entry: ClipEntry) => {
    commandApi.clipDelete(entry.id).catch(fail);
  }, [fail]);

  const row = useCallback(
    (entry: ClipEntry) => <ClipRow entry={entry} onCopy={copy} onPin={pin} onDelete={remove} />,
    [copy, pin, remove],
  );

  const clear = async () => {
    try {
      await commandApi.clipClear(true);
      say(t('clip.cleared'));
    } catch (failure) {
      fail(failure);
    } finally {
      setConfirming(false);
    }
  };

  const watcherTrouble = status && status.state !== 'running' && status.state !== 'starting';

  return (
    <div className="clipboard" data-mod="clipboard">
      <div className="toolbar">
        <SearchField
          ref={searchRef}
          className="search"
          value={query}
          placeholder={t('clip.searchTab')}
          onChange={setQuery}
        />
        <KindFilter value={kind} onChange={setKind} />
      </div>
      {/* The clear control shares the recording control's row: a small window has no height to spare for a row of
          its own. */}
      <div className="clip-prefs">
        {status && <RecordingControl status={status} onError={setError} />}
        <span className="clip-clear">
          {confirming ? (
            <>
              <button type="button" className="btn danger" onClick={() => void clear()}>{t('clip.clearConfirm')}</button>
              <button type="button" className="btn" onClick={() => setConfirming(false)}>{t('common.cancel')}</button>
            </>
          ) : (
            <button type="button" className="btn" onClick={() => setConfirming(true)}>{t('clip.clear')}</button>
          )}
        </span>
        {status && (
          <label className="switch paste-pref" title={t('clip.pastePrefTitle')}>
            <input
              type="checkbox"
              checked={status.autoPaste}
              onChange={(event) => void commandApi.clipSetAutoPaste(event.target.checked).catch(fail)}
            />
            <span>
              {t('clip.pastePref')}
              <span className="muted small">{t('clip.pastePrefHint')}</span>
            </span>
          </label>
        )}
      </div>
      {status && (
        <>
          {watcherTrouble && (
            <div className="banner error">
              {t('clip.watcher', { state: `${status.state} (${status.backend})`, detail: status.detail ?? '' })}
            </div>
          )}
          {status.storeError !== null && status.storeError !== undefined && (
            <div className="banner error">{t('clip.storeFailed', { error: status.storeError })}</div>
          )}
          {status.tooLarge && <div className="banner warn clip-too-large">{t(tooLargeKey(status.tooLarge))}</div>}
        </>
      )}
      {error && <div className="banner error">{error}</div>}
      {rows.length === 0 ? (
        <div className="empty">{t(query !== '' ? 'common.noMatches' : 'clip.emptyTab')}</div>
      ) : (
        <div onMouseMove={onMouseMove} onMouseLeave={onMouseLeave}>
          <WindowedList items={rows} keyOf={entryId} row={row} estimate={ROW_ESTIMATE_PX} className="clip-history" />
        </div>
      )}
      {/* Below the history: a rule to read once, which the header would pay for in rows at every visit. */}
      <p className="muted small clip-limit">{t('clip.sizeLimit')}</p>
      {toast && <div className="toast" role="status" key={toast.serial}>{toast.text}</div>}
    </div>
  );
}
