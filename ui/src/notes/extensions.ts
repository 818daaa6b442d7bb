import type { Extensions } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import { Placeholder } from '@tiptap/extensions';
import { Markdown } from '@tiptap/markdown';
import Blockquote from '@tiptap/extension-blockquote';
import Paragraph from '@tiptap/extension-paragraph';
import { NotePicture } from './pictures';

// Pictures sit in the text, so a paragraph that holds nothing but a picture stays a paragraph around it; the
// stock reader would lift the picture out as a block of its own, which an inline picture cannot be.
const NoteParagraph = Paragraph.extend({
  parseMarkdown(token, helpers) {
    const tokens = token.tokens ?? [];
    if (tokens.length === 1 && tokens[0].type === 'image') {
      return helpers.createNode('paragraph', undefined, helpers.parseInline(tokens));
    }
    return this.parent!(token, helpers);
  },
});

// A quote needs a block inside it; an empty one ("> ") is read as a quote around an empty paragraph, where the
// stock reader made a document that fails its own schema.
const NoteBlockquote = Blockquote.extend({
  parseMarkdown(token, helpers) {
    const node = this.parent!(token, helpers);
    if (Array.isArray(node) || (node?.content?.length ?? 0) > 0) return node;
    return helpers.createNode('blockquote', undefined, [helpers.createNode('paragraph', undefined, [])]);
  },
});

// Notes are stored as Markdown, so the editor is limited to what Markdown writes back: three heading levels and no
// links (a pasted address stays text).
export function noteExtensions(placeholder: string): Extensions {
  return [
    StarterKit.configure({ heading: { levels: [1, 2, 3] }, link: false, paragraph: false, blockquote: false }),
    NoteParagraph,
    NoteBlockquote,
    TaskList,
    TaskItem.configure({ nested: true }),
    Placeholder.configure({ placeholder }),
    NotePicture,
    Markdown.configure({ indentation: { style: 'space', size: 2 } }),
  ];
}
