import type { Extensions, JSONContent } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { ListItem, OrderedList, TaskItem, TaskList, detectMarkerType } from '@tiptap/extension-list';
import { Placeholder } from '@tiptap/extensions';
import { Markdown } from '@tiptap/markdown';
import Blockquote from '@tiptap/extension-blockquote';
import Heading from '@tiptap/extension-heading';
import Paragraph from '@tiptap/extension-paragraph';
import { NotePicture } from './pictures';

// A line of a paragraph that opens like a block ("- ", "1. ", "a. ", "# ", "---", or four blanks) would be read
// back as that block, so its opening is escaped and its leading blanks written as character references: text the
// user typed stays text.
const ORDERED_MARKER = /^(\w+)([.)])(\s|$)/;
function keepAsText(line: string): string {
  const blanks = /^[ \t]*/.exec(line)![0];
  const lead = blanks.replace(/ /g, '&#32;').replace(/\t/g, '&#9;');
  const rest = line.slice(blanks.length);
  if (/^(#{1,6}|[-+*])(\s|$)/.test(rest) || /^(=+|-+)\s*$/.test(rest)) return `${lead}\\${rest}`;
  const ordered = ORDERED_MARKER.exec(rest);
  if (ordered && (/^\d+$/.test(ordered[1]) || detectMarkerType(ordered[1]))) {
    return `${lead}${ordered[1]}\\${rest.slice(ordered[1].length)}`;
  }
  return lead + rest;
}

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
  renderMarkdown(node, helpers, ctx) {
    return this.parent!(node, helpers, ctx).split('\n').map(keepAsText).join('\n');
  },
});

// An empty heading is written as its bare marker, which reads back as the same empty heading; the stock writer
// wrote nothing, so the heading vanished on save.
const NoteHeading = Heading.extend({
  renderMarkdown(node, helpers, ctx) {
    if ((node.content?.length ?? 0) > 0) return this.parent!(node, helpers, ctx);
    return '#'.repeat(Number(node.attrs?.level ?? 1));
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

// An empty bullet item is written as "- &nbsp;", since a bare "- " is read back as a line of text (at the top
// level) or as a heading underline (inside another item). The stock reader took the entity back as its five
// letters, so every save escaped it once more. The item's own text tells the entity from those letters typed,
// which the writer escapes.
const EMPTY_ITEM_TEXT = '&nbsp;';
const isWrittenEmpty = (token: { text?: string }, block: JSONContent | undefined) =>
  token.text?.split('\n', 1)[0].trim() === EMPTY_ITEM_TEXT &&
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

const isEmptyParagraph = (node: JSONContent | undefined) =>
  node?.type === 'paragraph' && (node.content?.length ?? 0) === 0;

const NoteListItem = ListItem.extend({
  parseMarkdown(token, helpers) {
    const node = this.parent!(token, helpers);
    if (Array.isArray(node) || !node?.content) return node;
    const content = gatherLooseText(node.content);
    if (isWrittenEmpty(token, content[0])) content[0] = { type: 'paragraph', content: [] };
    return { ...node, content };
  },
  renderMarkdown(node, helpers, ctx) {
    const output = this.parent!(node, helpers, ctx);
    const prefix = '- ';
    if (ctx.parentType !== 'bulletList' || !isEmptyParagraph(node.content?.[0]) || !output.startsWith(prefix)) {
      return output;
    }
    // The nested case is already written with the entity; only the bare marker needs it.
    const rest = output.slice(prefix.length);
    return rest.startsWith(EMPTY_ITEM_TEXT) ? output : `${prefix}${EMPTY_ITEM_TEXT}${rest}`;
  },
});

// Notes are stored as Markdown, so the editor is limited to what Markdown writes back: three heading levels and no
// links (a pasted address stays text).
export function noteExtensions(placeholder: string): Extensions {
  return [
    StarterKit.configure({ heading: false, link: false, paragraph: false, blockquote: false, orderedList: false, listItem: false }),
    NoteParagraph,
    NoteHeading.configure({ levels: [1, 2, 3] }),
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
