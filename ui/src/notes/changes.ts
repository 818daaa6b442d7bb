import type { Node as Doc } from '@tiptap/pm/model';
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

// Whether two documents hold the same text, block by block. The editor keeps an empty paragraph after a closing
// list or code block, which the writer spells as blank lines at the end; such paragraphs carry nothing and are
// not a change. Blocks the edit did not reach are the same objects, so this stays cheap in a large note.
export function sameText(a: Doc, b: Doc): boolean {
  const blocks = (doc: Doc) => {
    let count = doc.childCount;
    const blank = (node: Doc) => node.type.name === 'paragraph' && node.childCount === 0;
    while (count > 0 && blank(doc.child(count - 1))) count--;
    return count;
  };
  const count = blocks(a);
  if (count !== blocks(b)) return false;
  for (let i = 0; i < count; i++) if (!a.child(i).eq(b.child(i))) return false;
  return true;
}
