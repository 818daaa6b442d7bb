import { useEffect, useRef, useState } from 'react';
import { HintsBar } from '../frame/HintsBar';
import { relativeTime, useI18n } from '../i18n';
import { commandApi, hideWindow, useWindowShown } from '../lib/bridge';
import type { ClipEntry, ClipKind } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { useEarlyKeys } from '../lib/earlyKeys';
import { composing, keyLetter } from '../lib/keys';
import { EntryContent, EntryIcon } from './Entry';
import { tooLargeKey } from './entries';
import { KindFilter } from './KindFilter';
import { pasteWorks } from './pasteRoad';
import { usePointerMoves } from './pointer';
import { RecordingControl } from './RecordingControl';
import { FIRST, moveSelection, selectRow, selectedIndex } from './selection';
import type { Selection } from './selection';
import { useClipboardData } from './useClipboardData';
import './clipboard.css';

export const POPUP_LIMIT = 50;
export const BANNER_MS = 8_000;

const isCode = (failure: unknown, code: string) =>
  typeof failure === 'object' && failure !== null && (failure as { code?: unknown }).code === code;

export function ClipboardPopup() {
  const { t } = useI18n();
  const [query, setQuery] = useState('');
  const [selection, setSelection] = useState<Selection>(FIRST);
  const [kind, setKind] = useState<ClipKind | undefined>(undefined);
  // The popup's own message, from a command it ran. It is kept apart from the failure of a read, which the next
  // good read clears: a failed paste brings the popup back, and the read that follows must not wipe its message.
  const [message, setMessage] = useState<{ text: string; serial: number } | null>(null);
  const { entries, status, error, setError } = useClipboardData(query, POPUP_LIMIT, kind);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const pointer = usePointerMoves();
  // Whether a paste can reach the window the user came from, as last asked; unknown counts as yes. Where it
  // cannot, Enter copies, and the popup says so the first time.
  const [pasteReady, setPasteReady] = useState<boolean | null>(null);
  const toldNoPaste = useRef(false);
  const askPasteReady = () => {
    commandApi.clipPasteInfo().then((info) => setPasteReady(pasteWorks(info)), () => {});
  };
  useEffect(askPasteReady, []);
  const selected = selectedIndex(entries, selection);

  const show = (text: string) => setMessage((old) => ({ text, serial: (old?.serial ?? 0) + 1 }));
  const fail = (failure: unknown) => show(errorText(failure));

  // When the query last changed, to tell a query left from an earlier showing from keys typed in this one: the
  // page hears of the showing only once it has said it listens, and a quick first key can come before that.
  const changedAt = useRef(0);

  useWindowShown((shown) => {
    if (changedAt.current < shown.shownAtMs) {
      setQuery('');
      setSelection(FIRST);
    }
    askPasteReady();
  }, () => inputRef.current);

  useEffect(() => {
    if (!message) return;
    const timer = setTimeout(() => setMessage(null), BANNER_MS);
    return () => clearTimeout(timer);
  }, [message]);

  useEffect(() => {
    if (error === null) return;
    const timer = setTimeout(() => setError(null), BANNER_MS);
    return () => clearTimeout(timer);
  }, [error, setError]);

  useEffect(() => {
    const row = listRef.current?.children[selected] as HTMLElement | undefined;
    row?.scrollIntoView?.({ block: 'nearest' });
  }, [selected]);

  const changeQuery = (text: string) => {
    changedAt.current = Date.now();
    setQuery(text);
    setSelection(FIRST);
  };
  // Typed before the popup's view was drawn, at its first showing.
  useEarlyKeys(changeQuery);

  const autoPaste = status?.autoPaste === true;
  const pastes = autoPaste && pasteReady !== false;

  const pick = async (entry: ClipEntry, copyOnly: boolean) => {
    try {
      if (pastes && !copyOnly) {
        await commandApi.clipPaste(entry.id);
      } else if (autoPaste && !pastes && !copyOnly && !toldNoPaste.current) {
        await commandApi.clipCopy(entry.id);
        toldNoPaste.current = true;
        show(t('clip.pasteNotSetUp'));
      } else {
        await commandApi.clipCopy(entry.id);
        await hideWindow();
      }
    } catch (failure) {
      if (!isCode(failure, 'paste_failed')) return fail(failure);
      show(t('clip.pasteFailed', { error: errorText(failure) }));
      askPasteReady();
      await commandApi.show('clipboard').catch(fail);
    }
  };

  const onKey = (event: KeyboardEvent) => {
    if (composing(event)) return;
    const current = entries[selected] as ClipEntry | undefined;
    const held = event.ctrlKey || event.metaKey;
    let acted = true;
    if (event.key === 'ArrowDown') setSelection(moveSelection(entries, selection, 1));
    else if (event.key === 'ArrowUp') setSelection(moveSelection(entries, selection, -1));
    else if (event.key === 'Enter') {
      if (current) void pick(current, held);
    } else if (event.key === 'Escape') {
      if (query !== '') changeQuery('');
      else void hideWindow().catch(() => {});
    } else if (event.key === 'Delete' && current && query === '') {
      commandApi.clipDelete(current.id).catch(fail);
    } else if (held && keyLetter(event) === 'P') {
      if (current) {
        setSelection(selectRow(entries, selected));
        commandApi.clipPin(current.id, !current.pinned).catch(fail);
      }
    } else acted = false;
    if (acted) event.preventDefault();
  };
  // The keys work wherever the focus is in the popup, also after a click has taken it off the search field.
  const keyRef = useRef(onKey);
  keyRef.current = onKey;
  useEffect(() => {
    const listener = (event: KeyboardEvent) => keyRef.current(event);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);

  const watcherTrouble = status && status.state !== 'running' && status.state !== 'starting'
    ? t('clip.watcher', { state: status.state, detail: status.detail ?? '' })
    : null;
  const storeTrouble = status?.storeError ? t('clip.storeFailed', { error: status.storeError }) : null;
  const tooLarge = status?.tooLarge ? t(tooLargeKey(status.tooLarge)) : null;
  const banner = message?.text ?? error ?? watcherTrouble ?? storeTrouble ?? tooLarge;

  return (
    <div className="popup clip" data-mod="clipboard">
      <input
        ref={inputRef}
        className="popup-search"
        type="text"
        autoFocus
        value={query}
        placeholder={t('clip.searchPopup')}
        onChange={(event) => changeQuery(event.target.value)}
      />
      <KindFilter value={kind} onChange={setKind} compact />
      {status?.paused && <RecordingControl status={status} compact onError={show} />}
      {banner && <div className="clip-banner" role="alert">{banner}</div>}
      {entries.length === 0 ? (
        <div className="empty">{t(query !== '' ? 'common.noMatches' : 'clip.empty')}</div>
      ) : (
        <ul className="clip-list" ref={listRef} onMouseLeave={pointer.forget}>
          {entries.map((entry, index) => (
            <li
              key={entry.id}
              className={`clip-row${index === selected ? ' selected' : ''}`}
              onMouseMove={(event) => {
                if (pointer.moved(event)) setSelection(selectRow(entries, index));
              }}
              onClick={() => void pick(entry, false)}
            >
              <EntryIcon entry={entry} />
              <EntryContent entry={entry} compact />
              <span className="clip-meta">{relativeTime(entry.lastCopiedAt)}</span>
            </li>
          ))}
        </ul>
      )}
      <HintsBar
        className="popup-hint"
        items={[
          { keys: ['Enter'], label: t(pastes ? 'hint.paste' : 'hint.copy') },
          pastes && { keys: ['Ctrl', 'Enter'], label: t('hint.copyOnly') },
          { keys: ['Ctrl', 'P'], label: t('hint.pin') },
          { keys: ['Del'], label: t('hint.delete') },
          { keys: ['Esc'], label: t('hint.close') },
        ]}
      />
    </div>
  );
}
