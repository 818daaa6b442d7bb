import { useCallback, useEffect, useRef, useState } from 'react';
import type { Editor } from '@tiptap/core';
import type { Node as Doc } from '@tiptap/pm/model';
import { commandApi, useCoreEvent } from '../lib/bridge';
import type { Note } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { composing, keyLetter } from '../lib/keys';
import { dateTime, relativeTime, useI18n } from '../i18n';
import { ConfirmDialog } from '../frame/ConfirmDialog';
import { Icon } from '../frame/Icon';
import { NoteEditor } from './NoteEditor';
import { retryMissingPictures } from './pictures';
import { noteChanges, sameText } from './changes';

export interface NoteDialogProps {
  note: Note | null;
  onClose: () => void;
  onDeleted: (note: Note) => void;
}

export default function NoteDialog({ note, onClose, onDeleted }: NoteDialogProps) {
  const { t } = useI18n();
  const [title, setTitle] = useState(note?.title ?? '');
  const [pinned, setPinned] = useState(note?.pinned ?? false);
  const [bodyChanged, setBodyChanged] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [askDiscard, setAskDiscard] = useState(false);
  const [askDelete, setAskDelete] = useState(false);
  const editorRef = useRef<Editor | null>(null);
  const titleRef = useRef<HTMLInputElement>(null);
  const savingRef = useRef(false);
  // The document as it was opened. The edited document is compared with this, not its Markdown with the stored
  // Markdown, so a note whose Markdown the writer would spell differently is not rewritten unless the user
  // actually changed it; and the Markdown of a large note is written only when it is saved, not at every key.
  const baseline = useRef<Doc | null>(null);

  const dirty = title !== (note?.title ?? '') || bodyChanged || pinned !== (note?.pinned ?? false);
  const body = () =>
    bodyChanged && editorRef.current ? editorRef.current.getMarkdown().trimEnd() : (note?.body ?? '');
  const isEmpty = (text: string) => title.trim() === '' && text.trim() === '';

  useCoreEvent('notes://pictures', retryMissingPictures);

  useEffect(() => {
    if (!note) titleRef.current?.focus();
  }, [note]);

  const save = useCallback(async () => {
    if (savingRef.current) return;
    const text = body();
    if (isEmpty(text)) {
      onClose();
      return;
    }
    savingRef.current = true;
    setSaving(true);
    setError(null);
    try {
      if (note) {
        const changes = noteChanges(note, { title, pinned, body: bodyChanged ? text : null });
        if (changes) await commandApi.notesUpdate(note.id, changes);
      } else {
        const created = await commandApi.notesCreate(text, title);
        if (pinned) await commandApi.notesUpdate(created.id, { pinned: true });
      }
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  }, [note, title, pinned, bodyChanged, onClose]);

  const requestClose = () => {
    if (dirty && !isEmpty(body())) setAskDiscard(true);
    else onClose();
  };

  const remove = async () => {
    if (!note) return;
    setAskDelete(false);
    try {
      await commandApi.notesDelete(note.id);
      onDeleted(note);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    const command = (event.ctrlKey || event.metaKey) && !event.shiftKey;
    if (command && (keyLetter(event.nativeEvent) === 'S' || event.key === 'Enter')) {
      event.preventDefault();
      void save();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      event.nativeEvent.stopImmediatePropagation();
      if (askDelete) setAskDelete(false);
      else if (askDiscard) setAskDiscard(false);
      else requestClose();
    }
  };

  const deleteName = () => note?.title.trim()
    ? note.title
    : (body().split('\n').find((line) => line.trim() !== '') ?? '').trim() || t('notes.untitled');

  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) requestClose();
      }}
    >
      <div
        className="dialog note-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={t(note ? 'notes.editTitle' : 'notes.newTitle')}
        data-mod="notes"
        onKeyDown={onKeyDown}
      >
        <div className="dialog-head note-head">
          <input
            ref={titleRef}
            className="note-title"
            value={title}
            placeholder={t('notes.titlePlaceholder')}
            onChange={(event) => setTitle(event.target.value)}
            onKeyDown={(event) => {
              // Tab goes on to the text like Enter does: the pin star next in the row would take the next
              // letters typed, and Enter would then flip the pin.
              const onward =
                (event.key === 'Enter' && !event.ctrlKey && !event.metaKey && !composing(event.nativeEvent)) ||
                (event.key === 'Tab' && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey);
              if (onward) {
                event.preventDefault();
                editorRef.current?.commands.focus('start');
              }
            }}
          />
          <button
            type="button"
            className={`note-pin${pinned ? ' on' : ''}`}
            title={t(pinned ? 'common.unpin' : 'common.pin')}
            aria-label={t(pinned ? 'common.unpin' : 'common.pin')}
            aria-pressed={pinned}
            onClick={() => setPinned(!pinned)}
          >
            <Icon name={pinned ? 'starFill' : 'star'} />
          </button>
        </div>
        <NoteEditor
          markdown={note?.body ?? ''}
          autofocus={note !== null}
          onReady={(editor) => {
            editorRef.current = editor;
            baseline.current = editor.state.doc;
          }}
          onChange={(doc) => setBodyChanged(baseline.current !== null && !sameText(doc, baseline.current))}
          onError={setError}
        />
        {note?.conflictOf && (
          <div className="banner warn note-conflict" title={t('notes.conflictHint')}>
            {t('notes.conflict')}: {t('notes.conflictHint')}
          </div>
        )}
        {error && <div className="banner error note-error">{error}</div>}
        {askDiscard ? (
          <div className="dialog-foot">
            <span>{t('notes.unsaved')}</span>
            <span className="spacer" />
            <button type="button" className="btn" onClick={() => setAskDiscard(false)}>
              {t('notes.keepEditing')}
            </button>
            <button type="button" className="btn danger" onClick={onClose}>
              {t('notes.discard')}
            </button>
            <button type="button" className="btn primary" disabled={saving} onClick={() => void save()}>
              {t('notes.save')}
            </button>
          </div>
        ) : (
          <div className="dialog-foot">
            {note && (
              <button type="button" className="btn danger" onClick={() => setAskDelete(true)}>
                {t('common.delete')}
              </button>
            )}
            {note ? (
              <span className="muted small" title={t('notes.created', { time: dateTime(note.createdAt) })}>
                {t('notes.updated', { time: relativeTime(note.updatedAt) })}
              </span>
            ) : (
              <span className="muted small">{t('notes.editorHint')}</span>
            )}
            <span className="spacer" />
            <button type="button" className="btn" onClick={requestClose}>
              {t('notes.close')}
            </button>
            <button
              type="button"
              className="btn primary"
              disabled={saving || (note !== null && !dirty)}
              onClick={() => void save()}
            >
              {t(saving ? 'notes.saving' : 'notes.save')}
            </button>
          </div>
        )}
      </div>
      {askDelete && (
        <ConfirmDialog
          title={t('notes.deleteTitle')}
          message={t('notes.deleteBody', { name: deleteName() })}
          confirmLabel={t('common.delete')}
          onConfirm={() => void remove()}
          onCancel={() => setAskDelete(false)}
        />
      )}
    </div>
  );
}
