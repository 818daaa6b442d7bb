import { Suspense, lazy, memo, useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { commandApi, useMounted } from '../lib/bridge';
import { keepUnchanged, useCoreRead } from '../lib/coreRead';
import type { Note, NoteRow as Row } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { showControls } from '../lib/bidi';
import { keyLetter } from '../lib/keys';
import { SearchField } from '../lib/SearchField';
import { WindowedList } from '../lib/WindowedList';
import { focusAtTop } from '../lib/focus';
import { dateTime, relativeTime, useI18n } from '../i18n';
import { ConfirmDialog } from '../frame/ConfirmDialog';
import { Icon } from '../frame/Icon';
import type { TabViewProps } from '../frame/tabs';
import { noteHeading } from './plainText';
import './notes.css';

export const SEARCH_DELAY_MS = 80;
export const UNDO_MS = 5000;
// A row with a heading, two lines of preview and its age, until it has been drawn.
const ROW_ESTIMATE_PX = 96;
const noteId = (row: Row) => row.id;

// The editor and its Markdown machinery are the heavy part of the notes; they load when a note is first opened.
const NoteDialog = lazy(() => import('./NoteDialog'));

type Editing = { kind: 'closed' } | { kind: 'new' } | { kind: 'note'; note: Note };

const sameNote = (a: Row, b: Row) =>
  a.updatedAt === b.updatedAt && a.pinned === b.pinned && a.title === b.title && a.bodyStart === b.bodyStart &&
  a.createdAt === b.createdAt && a.conflictOf === b.conflictOf;

interface NoteRowProps {
  note: Row;
  // The minute of the last load: a row tells its age afresh when a load lands in a later minute.
  minute: number;
  onOpen: (note: Row) => void;
  onPin: (note: Row) => void;
  onDelete: (note: Row) => void;
}

// One note of the list. It draws again only when its note or the language changes, not on every key of the search.
const NoteRow = memo(function NoteRow({ note, onOpen, onPin, onDelete }: NoteRowProps) {
  const { t } = useI18n();
  const { heading, preview } = noteHeading(note);
  return (
    <li className={`note-row${note.pinned ? ' pinned' : ''}`}>
      <button
        type="button"
        className={`note-pin${note.pinned ? ' on' : ''}`}
        title={t(note.pinned ? 'common.unpin' : 'common.pin')}
        aria-label={t(note.pinned ? 'common.unpin' : 'common.pin')}
        onClick={() => onPin(note)}
      >
        <Icon name={note.pinned ? 'starFill' : 'star'} />
      </button>
      <button type="button" className="note-main" onClick={() => onOpen(note)}>
        <span className="note-heading" dir="auto">{heading ? showControls(heading) : t('notes.untitled')}</span>
        {preview && <span className="note-preview" dir="auto">{showControls(preview)}</span>}
        <span className="note-meta">
          {note.conflictOf && (
            <span className="badge warn" title={t('notes.conflictHint')}>
              <Icon name="warning" size={12} />
              {t('notes.conflict')}
            </span>
          )}
          <span className="muted small" title={dateTime(note.updatedAt)}>
            {relativeTime(note.updatedAt)}
          </span>
        </span>
      </button>
      <button
        type="button"
        className="note-delete"
        title={t('common.delete')}
        aria-label={t('common.delete')}
        onClick={() => onDelete(note)}
      >
        <Icon name="trash" />
      </button>
    </li>
  );
});

export function NotesTab({ focusSignal }: TabViewProps) {
  const { t } = useI18n();
  const [query, setQuery] = useState('');
  const [lastDeleted, setLastDeleted] = useState<{ id: string; serial: number } | null>(null);
  const [editing, setEditing] = useState<Editing>({ kind: 'closed' });
  const [confirming, setConfirming] = useState<Row | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  // Notes that did not change keep their objects, so their rows skip drawing again on a keystroke.
  const { value: found, error, setError } = useCoreRead(async () => {
    const trimmed = query.trim();
    const notes = trimmed === '' ? await commandApi.notesList() : await commandApi.notesSearch(trimmed);
    return { notes, minute: Math.floor(Date.now() / 60_000) };
  }, {
    asked: [query],
    delayMs: SEARCH_DELAY_MS,
    event: 'notes://changed',
    keep: (shown, next) => ({ notes: keepUnchanged(shown?.notes, next.notes, sameNote), minute: next.minute }),
  });
  const notes = found?.notes ?? [];
  const minute = found?.minute ?? 0;
  const mounted = useMounted();

  useEffect(() => {
    if (!lastDeleted) return;
    const timer = setTimeout(() => setLastDeleted(null), UNDO_MS);
    return () => clearTimeout(timer);
  }, [lastDeleted]);

  const editorOpen = editing.kind !== 'closed';
  const blocked = editorOpen || confirming !== null;

  useEffect(() => {
    if (!editorOpen) focusAtTop(searchRef.current);
  }, [focusSignal, editorOpen]);

  useEffect(() => {
    if (blocked) return;
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      const key = keyLetter(event);
      if (key === 'F') {
        event.preventDefault();
        searchRef.current?.focus();
        searchRef.current?.select();
      } else if (key === 'N') {
        event.preventDefault();
        setEditing({ kind: 'new' });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [blocked]);

  const fail = useCallback((failure: unknown) => {
    if (mounted()) setError(errorText(failure));
  }, [mounted]);
  // A row carries only the start of its note: the editor opens the whole note, read by id. The dialog is drawn at
  // once, as from the click itself: drawn at a later time it may start again part way, which ends the editor made
  // in the draw left off while the dialog goes on using it.
  const openNote = useCallback((row: Row) => {
    commandApi.notesGet(row.id).then((note) => {
      if (mounted()) flushSync(() => setEditing({ kind: 'note', note }));
    }, fail);
  }, [mounted, fail]);
  const pin = useCallback(
    (note: Row) => void commandApi.notesUpdate(note.id, { pinned: !note.pinned }).catch(fail),
    [fail],
  );

  const row = useCallback(
    (note: Row) => <NoteRow note={note} minute={minute} onOpen={openNote} onPin={pin} onDelete={setConfirming} />,
    [minute, openNote, pin],
  );

  const deleted = ({ id }: { id: string }) => setLastDeleted((old) => ({ id, serial: (old?.serial ?? 0) + 1 }));

  const confirmDelete = async (note: Row) => {
    setConfirming(null);
    try {
      await commandApi.notesDelete(note.id);
      if (mounted()) deleted(note);
    } catch (failure) {
      fail(failure);
    }
  };

  const undo = (id: string) => {
    setLastDeleted(null);
    commandApi.notesRestore(id).catch(fail);
  };

  const headingOf = (note: Row) => noteHeading(note).heading || t('notes.untitled');

  return (
    <div className="notes-tab" data-mod="notes">
      <div className="notes-toolbar">
        <SearchField
          ref={searchRef}
          className="notes-search"
          value={query}
          placeholder={t('notes.search')}
          onChange={setQuery}
          onEnter={() => notes.length > 0 && openNote(notes[0])}
        />
        <button type="button" className="btn primary" title={t('notes.newHint')}
          onClick={() => setEditing({ kind: 'new' })}>
          <Icon name="plus" />
          {t('notes.new')}
        </button>
      </div>
      {error && <div className="banner error">{error}</div>}
      {notes.length === 0 ? (
        <div className="empty">{t(query !== '' ? 'notes.noMatches' : 'notes.empty')}</div>
      ) : (
        <WindowedList items={notes} keyOf={noteId} row={row} estimate={ROW_ESTIMATE_PX} className="notes-list" />
      )}
      {confirming && (
        <ConfirmDialog
          title={t('notes.deleteTitle')}
          message={t('notes.deleteBody', { name: headingOf(confirming) })}
          confirmLabel={t('common.delete')}
          onConfirm={() => void confirmDelete(confirming)}
          onCancel={() => setConfirming(null)}
        />
      )}
      {lastDeleted && (
        <div className="notes-toast" role="status" key={lastDeleted.serial}>
          <span>{t('notes.deleted')}</span>
          <button type="button" className="btn link" onClick={() => undo(lastDeleted.id)}>
            {t('common.undo')}
          </button>
        </div>
      )}
      {editorOpen && (
        <Suspense fallback={<div className="dialog-backdrop" />}>
          <NoteDialog
            key={editing.kind === 'note' ? editing.note.id : 'new'}
            note={editing.kind === 'note' ? editing.note : null}
            onClose={() => setEditing({ kind: 'closed' })}
            onDeleted={deleted}
          />
        </Suspense>
      )}
    </div>
  );
}
