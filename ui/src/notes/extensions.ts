import type { Extensions, JSONContent } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { ListItem, OrderedList, TaskItem, TaskList } from '@tiptap/extension-list';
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

// A list item starts with a paragraph. The ordered-list reader makes an empty item ("1. ") with nothing in it, and
// an item opening with another block without the paragraph before it, both documents that fail their own schema.
const withLeadingParagraph = (item: JSONContent): JSONContent =>
  item.type !== 'listItem' || item.content?.[0]?.type === 'paragraph'
    ? item
    : { ...item, content: [{ type: 'paragraph', content: [] }, ...(item.content ?? [])] };

const NoteOrderedList = OrderedList.extend({
  parseMarkdown(token, helpers) {
    const node = this.parent!(token, helpers);
    if (Array.isArray(node) || !node?.content) return node;
    return { ...node, content: node.content.map(withLeadingParagraph) };
  },
});

// An empty item inside another is written as "- &nbsp;", since a bare marker there would not stay an item. The
// stock reader took the entity back as its five letters, so every save escaped it once more.
const EMPTY_ITEM_TEXT = '&nbsp;';
const isWrittenEmpty = (block: JSONContent | undefined) =>
  block?.type === 'paragraph' &&
  block.content?.length === 1 &&
  block.content[0].type === 'text' &&
  block.content[0].text === EMPTY_ITEM_TEXT &&
  (block.content[0].marks?.length ?? 0) === 0;

// An empty item followed by a bare marker ("- " then "  - ") comes back with the marker as loose text beside the
// item's paragraph, which the schema refuses; loose text joins the paragraph before it.
const INLINE = new Set(['text', 'hardBreak']);
function gatherLooseText(content: JSONContent[]): JSONContent[] {
  const blocks: JSONContent[] = [];
  for (const node of content) {
    const last = blocks[blocks.length - 1];
    if (!INLINE.has(node.type ?? '')) blocks.push(node);
    else if (last?.type === 'paragraph') blocks[blocks.length - 1] = { ...last, content: [...(last.content ?? []), node] };
    else blocks.push({ type: 'paragraph', content: [node] });
  }
  return blocks;
}

const NoteListItem = ListItem.extend({
  parseMarkdown(token, helpers) {
    const node = this.parent!(token, helpers);
    if (Array.isArray(node) || !node?.content) return node;
    const content = gatherLooseText(node.content);
    if (isWrittenEmpty(content[0])) content[0] = { type: 'paragraph', content: [] };
    return { ...node, content };
  },
});

// Notes are stored as Markdown, so the editor is limited to what Markdown writes back: three heading levels and no
// links (a pasted address stays text).
export function noteExtensions(placeholder: string): Extensions {
  return [
    StarterKit.configure({ heading: { levels: [1, 2, 3] }, link: false, paragraph: false, blockquote: false, orderedList: false, listItem: false }),
    NoteParagraph,
    NoteOrderedList,
    NoteListItem,
    NoteBlockquote,
    TaskList,
    TaskItem.configure({ nested: true }),
    Placeholder.configure({ placeholder }),
    NotePicture,
    Markdown.configure({ indentation: { style: 'space', size: 2 } }),
  ];
}
