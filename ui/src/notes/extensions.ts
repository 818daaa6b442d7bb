import type { Extensions } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import { Placeholder } from '@tiptap/extensions';
import { Markdown } from '@tiptap/markdown';
import { NotePicture } from './pictures';

// Notes are stored as Markdown, so the editor is limited to what Markdown writes back: three heading levels and no
// links (a pasted address stays text).
export function noteExtensions(placeholder: string): Extensions {
  return [
    StarterKit.configure({ heading: { levels: [1, 2, 3] }, link: false }),
    TaskList,
    TaskItem.configure({ nested: true }),
    Placeholder.configure({ placeholder }),
    NotePicture,
    Markdown.configure({ indentation: { style: 'space', size: 2 } }),
  ];
}
