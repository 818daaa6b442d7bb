import type { Note, NoteChanges } from '../lib/bridge';

// The fields a save of an existing note sends: only those the user changed, so a title or pin changed elsewhere
// while the editor was open is not put back. Null means there is nothing to write.
export function noteChanges(
  note: Pick<Note, 'title' | 'pinned'>,
  edited: { title: string; pinned: boolean; body: string | null },
): NoteChanges | null {
  const changes: NoteChanges = {};
  if (edited.title !== note.title) changes.title = edited.title;
  if (edited.pinned !== note.pinned) changes.pinned = edited.pinned;
  if (edited.body !== null) changes.body = edited.body;
  return Object.keys(changes).length > 0 ? changes : null;
}
