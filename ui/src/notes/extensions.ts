import { Extension, Node, type Editor, type Extensions, type JSONContent, type MarkdownToken } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { ListItem, OrderedList, TaskItem, TaskList, detectMarkerType } from '@tiptap/extension-list';
import { Placeholder } from '@tiptap/extensions';
import { Plugin, PluginKey, type EditorState } from '@tiptap/pm/state';
import { Mapping } from '@tiptap/pm/transform';
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view';
import { DOMParser, Fragment, Schema, Slice, type Mark, type Node as ProseMirrorNode, type ParseOptions } from '@tiptap/pm/model';
import { Markdown, MarkdownManager } from '@tiptap/markdown';
import Blockquote from '@tiptap/extension-blockquote';
import Code from '@tiptap/extension-code';
import CodeBlock from '@tiptap/extension-code-block';
import Document from '@tiptap/extension-document';
import Heading from '@tiptap/extension-heading';
import Paragraph from '@tiptap/extension-paragraph';
import Underline from '@tiptap/extension-underline';
import { NotePicture } from './pictures';
import { SourceBlock, SourceText, addressesIn, noteMarked } from './source';
import { reference, writeInline } from './inlineMarks';
import { KeptSource, type Gap, type ReadToken } from './kept';
import { DrawnBlocks, scrollerOf } from './drawn';

// A line of a paragraph that opens like a block ("- ", "1. ", "a. ", "# ", "---", or four blanks) would be read
// back as that block, so its opening is escaped and its leading blanks (no-break spaces too, which the reader
// takes for blanks there) written as character references: text the user typed stays text.
const ORDERED_MARKER = /^(\w+)([.)])(\s|$)/;
function keepAsText(line: string): string {
  const blanks = /^[ \t\u00a0]*/.exec(line)![0];
  const lead = blanks.replace(/ /g, '&#32;').replace(/\t/g, '&#9;').replace(/\u00a0/g, '&#160;');
  const rest = line.slice(blanks.length);
  if (/^(#{1,6}|[-+*])(\s|$)/.test(rest) || /^(=+|-+)\s*$/.test(rest)) return `${lead}\\${rest}`;
  const ordered = ORDERED_MARKER.exec(rest);
  if (ordered && (/^\d+$/.test(ordered[1]) || detectMarkerType(ordered[1]))) {
    return `${lead}${ordered[1]}\\${rest.slice(ordered[1].length)}`;
  }
  return lead + rest;
}

// In a long text, the first line end after each stretch of it is a node of its own, drawn as a line break, so the
// page holds the text in stretches: a key then lays out and reads back only its own. As one text a 4,000-line log
// took 100 ms a key; with a node for every line end it took seconds to open.
const STRETCH = 2048;
const SoftBreak = Node.create({
  name: 'softBreak',
  group: 'inline',
  inline: true,
  selectable: false,
  parseHTML: () => [{ tag: 'br.note-soft-break', priority: 60 }],
  renderHTML: () => ['br', { class: 'note-soft-break' }],
  renderText: () => '\n',
});

// The blocks whose text is held in stretches: paragraphs, and code blocks, where a developer keeps a log.
const IN_STRETCHES = new Set(['paragraph', 'codeBlock']);

// Where a text is cut: at the first line end after each stretch that closes a line holding text. A stretch is a
// box of its own, which draws no line after a line feed at its close, so a blank line there would not be seen; it
// opens the next stretch instead.
const LINE_CLOSE = /[^\n]\n/g;
function stretchEnds(text: string): number[] {
  const ends: number[] = [];
  for (let from = 0; text.length - from > STRETCH;) {
    LINE_CLOSE.lastIndex = from + STRETCH - 1;
    const close = LINE_CLOSE.exec(text);
    if (!close) break;
    ends.push(close.index + 1);
    from = close.index + 2;
  }
  return ends;
}

function stretchesOf(child: JSONContent): JSONContent[] {
  const text = child.type === 'text' ? child.text ?? '' : '';
  const parts: JSONContent[] = [];
  let from = 0;
  for (const end of stretchEnds(text)) {
    parts.push({ ...child, text: text.slice(from, end) }, { type: 'softBreak' });
    from = end + 1;
  }
  return from === 0 ? [child] : from < text.length ? [...parts, { ...child, text: text.slice(from) }] : parts;
}

function inStretches(node: JSONContent): JSONContent {
  if (!node.content) return node;
  if (!IN_STRETCHES.has(node.type ?? '')) return { ...node, content: node.content.map(inStretches) };
  return { ...node, content: node.content.flatMap(stretchesOf) };
}

// The writer sees a line end held as a node as the line feed it is, so a text is written the same wherever it was
// cut; a heading, which takes no line feed, writes it as its line break.
const sameMarks = (a: JSONContent | undefined, b: JSONContent | undefined) =>
  a?.type === 'text' && b?.type === 'text' && JSON.stringify(a.marks ?? []) === JSON.stringify(b.marks ?? []);
function joinStretches(content: JSONContent[], heading: boolean): JSONContent[] {
  if (!content.some((node) => node.type === 'softBreak')) return content;
  if (heading) return content.map((node) => (node.type === 'softBreak' ? { type: 'hardBreak' } : node));
  const out: JSONContent[] = [];
  content.forEach((node, i) => {
    const last = out[out.length - 1];
    const piece = node.type !== 'softBreak' ? node
      : sameMarks(content[i - 1], content[i + 1]) ? { ...content[i - 1], text: '\n' } : { type: 'text', text: '\n' };
    if (sameMarks(last, piece)) out[out.length - 1] = { ...last, text: `${last.text}${piece.text}` };
    else out.push(piece);
  });
  return out;
}

// Pictures sit in the text, so a paragraph that holds nothing but a picture stays a paragraph around it; the
// stock reader would lift the picture out as a block of its own, which an inline picture cannot be. Only "&nbsp;"
// is the writer's mark of an empty paragraph: a no-break space the user typed, which the stock reader took for
// one too, is text.
//
// A line end inside a paragraph (a soft break) is a line feed in its text, drawn as a line break by the editor's
// pre-wrap, and read back from the page as it stands: a paragraph of ordinary whitespace would read each line feed
// the page hands back as a hard break, written with two blanks.
const NoteParagraph = Paragraph.extend({
  whitespace: 'pre',
  parseMarkdown(token, helpers) {
    const tokens = token.tokens ?? [];
    if ((tokens.length === 1 && tokens[0].type === 'image') || /^\u00a0\n*$/.test(token.raw ?? '')) {
      return helpers.createNode('paragraph', undefined, helpers.parseInline(tokens));
    }
    return this.parent!(token, helpers);
  },
  // Inside a quote, or after the first paragraph of an item, an empty line is not read back as a paragraph: an
  // empty paragraph there, also one read from a "&nbsp;" the user wrote, is written as that mark, or an edit beside
  // it would drop the line.
  renderMarkdown(node, helpers, ctx) {
    const nested = ctx.parentType === 'blockquote' || (ITEMS.has(ctx.parentType ?? '') && ctx.index > 0);
    if (nested && (node.content?.length ?? 0) === 0) return EMPTY_ITEM_TEXT;
    return this.parent!(node, helpers, ctx).split('\n').map(keepAsText).join('\n');
  },
  addProseMirrorPlugins() {
    return [new Plugin({ props: { clipboardParser: clipboardParser(this.editor.schema) } })];
  },
});

// HTML pasted from elsewhere is read as a page shows it, a line feed in its paragraphs being a blank: it is read by
// the same rules with paragraphs of ordinary whitespace. What this editor copied keeps every character.
function clipboardParser(schema: Schema): DOMParser {
  const own = DOMParser.fromSchema(schema);
  const nodes = schema.spec.nodes.update('paragraph', { ...schema.spec.nodes.get('paragraph'), whitespace: 'normal' });
  const page = DOMParser.fromSchema(new Schema({ ...schema.spec, nodes }));
  return Object.assign(Object.create(own) as DOMParser, {
    parseSlice: (dom: globalThis.Node, options?: ParseOptions) => (options?.preserveWhitespace
      ? own.parseSlice(dom, options)
      : Slice.fromJSON(schema, page.parseSlice(dom, options).toJSON())),
  });
}
const ITEMS = new Set(['listItem', 'taskItem']);

// An empty heading is written as its bare marker, which reads back as the same empty heading; the stock writer
// wrote nothing, so the heading vanished on save. A closing run of "#" in the text is escaped, or the reader
// would take it for the optional closing marks. A heading of one line cannot hold a line break, so a line break
// is written as "<br>", which a heading reads back as its line break; a heading read from several underlined
// lines is written underlined again.
const LINE_BREAK = '<br>';
const NoteHeading = Heading.extend({
  parseMarkdown(token, helpers) {
    const node = this.parent!(token, helpers) as JSONContent;
    if (node.type !== 'heading' || !node.content) return node;
    const content = node.content.map((child) =>
      child.type === 'sourceText' && child.attrs?.text === LINE_BREAK ? { type: 'hardBreak' } : child);
    return { ...node, content };
  },
  renderMarkdown(node, helpers) {
    const level = Number(node.attrs?.level ?? 1);
    const marker = '#'.repeat(level);
    if ((node.content?.length ?? 0) === 0) return marker;
    const text = helpers.renderChildren(node.content ?? []);
    // Lines joined without a break come from an underlined heading, and are written so again.
    if (level <= 2 && /(^|[^ \\]|[^ ] )\n/.test(text)) {
      return `${text.split('\n').map(keepAsText).join('\n')}\n${level === 1 ? '===' : '---'}`;
    }
    const line = text.replace(/ {2}\n/g, LINE_BREAK);
    return `${marker} ${line.replace(/(^|[ \t])(#+[ \t]*)$/, '$1\\$2')}`;
  },
});

// A fence must be longer than any run of backticks in the code, or that run would close the block early. Every
// code block the reader finds is one, also a fence indented by a few blanks, which the stock reader dropped. A
// paragraph made a code block keeps its line ends, also those held as nodes. A long code is held in stretches as a
// paragraph's text is (see inStretches).
const NoteCodeBlock = CodeBlock.extend({
  content: '(text | softBreak)*',
  // The block's own keys look at its edges, not at all its text, which a key in a long log would go through: a
  // Backspace at the start of the note or in an empty block makes it a paragraph, and an Enter at its close after
  // two empty lines leaves it, a line end held as a node counting as one.
  addKeyboardShortcuts() {
    const inBlock = () => {
      const { empty, $from } = this.editor.state.selection;
      return empty && $from.parent.type === this.type ? $from : null;
    };
    return {
      ...this.parent!(),
      Backspace: () => {
        const $from = inBlock();
        return $from !== null && ($from.pos === 1 || $from.parent.content.size === 0) && this.editor.commands.clearNodes();
      },
      Enter: () => {
        const $from = inBlock();
        const end = $from?.parent.content.size ?? -1;
        if ($from?.parentOffset !== end || $from.parent.textBetween(Math.max(0, end - 2), end, '', '\n') !== '\n\n') return false;
        return this.editor.chain().deleteRange({ from: $from.pos - 2, to: $from.pos }).exitCode().run();
      },
    };
  },
  parseMarkdown: (token, helpers) =>
    helpers.createNode('codeBlock', { language: token.lang || null }, token.text ? [helpers.createTextNode(token.text)] : []),
  renderMarkdown(node) {
    const code = (node.content ?? []).map((child) => (child.type === 'softBreak' ? '\n' : child.text ?? '')).join('');
    const language = String(node.attrs?.language ?? '');
    const mark = language.includes('`') ? '~' : '`';
    const longest = Math.max(0, ...(code.match(mark === '`' ? /`+/g : /~+/g) ?? []).map((run) => run.length));
    const fence = mark.repeat(Math.max(3, longest + 1));
    return code === '' ? `${fence}${language}\n${fence}` : `${fence}${language}\n${code}\n${fence}`;
  },
});

// The writer's stand-in characters are private-use characters that the note being written does not hold, chosen
// afresh by each write.
let CODE_BLANK = '\uE000';

// Inline code takes a fence of backticks that does not occur in it, and one blank inside each side when it starts
// or ends with a backtick, or starts and ends with a blank (which the reader would otherwise strip).
const unusedRun = (text: string) => {
  const runs = new Set((text.match(/`+/g) ?? []).map((run) => run.length));
  let length = 1;
  while (runs.has(length)) length += 1;
  return length;
};
const NoteCode = Code.extend({
  excludes: '',
  renderMarkdown(node, helpers, ctx) {
    const text = String(ctx?.meta?.markText ?? '').replaceAll(CODE_BLANK, ' ');
    const fence = '`'.repeat(unusedRun(text));
    const blanks = /^ .* $/s.test(text) && text.trim() !== '';
    const pad = blanks || text.startsWith('`') || text.endsWith('`') ? ' ' : '';
    return `${fence}${pad}${helpers.renderChildren(node.content ?? [])}${pad}${fence}`;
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

const EMPTY: JSONContent = { type: 'paragraph', content: [] };

// A list item starts with a paragraph. The ordered-list reader makes an empty item ("1. ") with nothing in it, and
// an item opening with another block without the paragraph before it, both documents that fail their own schema.
const withLeadingParagraph = (item: JSONContent): JSONContent =>
  item.type !== 'listItem' || item.content?.[0]?.type === 'paragraph'
    ? item
    : { ...item, content: [{ type: 'paragraph', content: [] }, ...(item.content ?? [])] };

// Numbered lists are left to the Markdown reader itself, which reads them as Markdown does (what an item holds, a
// bare marker "2." as an empty item); the stock reader's own is kept for lettered and Roman ones. The stock
// reader also takes a list from 0 for one from 1.
const orderedTokenizer = OrderedList.config.markdownTokenizer!;
const NoteOrderedList = OrderedList.extend({
  markdownTokenizer: {
    ...orderedTokenizer,
    tokenize: (src, tokens, lexer) => (/^\s*\d/.test(src) ? undefined : orderedTokenizer.tokenize(src, tokens, lexer)),
  },
  parseMarkdown(token, helpers) {
    // The Markdown reader gives the text of a tight item as a text token, which the stock list reads as plain
    // text; it is the item's paragraph. A numbered item has no task box, so a box at its start is text.
    // In a loose list the box is the first token of the item's paragraph.
    const boxText = (box: MarkdownToken): MarkdownToken => ({ type: 'text', raw: box.raw, text: box.raw });
    const withBox = (tokens: MarkdownToken[]) => {
      const [first, next, ...rest] = tokens;
      if (first?.type === 'checkbox' && next?.tokens) return [{ ...next, tokens: [boxText(first), ...next.tokens] }, ...rest];
      const inner = first?.tokens;
      if (first?.type === 'paragraph' && inner?.[0]?.type === 'checkbox') {
        return [{ ...first, tokens: [boxText(inner[0]), ...inner.slice(1)] }, ...tokens.slice(1)];
      }
      return tokens;
    };
    const items = token.items?.map((item) => ({
      ...item,
      tokens: item.tokens && withBox(item.tokens).map((t) => (t.type === 'text' && t.tokens ? { ...t, type: 'paragraph' } : t)),
    }));
    const node = this.parent!({ ...token, items }, helpers);
    if (Array.isArray(node) || !node?.content) return node;
    const attrs = token.start === 0 ? { ...node.attrs, start: 0 } : node.attrs;
    const content = node.content.map(withLeadingParagraph).map((item, i) => {
      const written = { text: String(token.items?.[i]?.raw ?? '').replace(/^\s*\w+[.)]\s*/, '') };
      return isWrittenEmpty(written, item.content?.[0]) ? { ...item, content: [EMPTY, ...(item.content ?? []).slice(1)] } : item;
    });
    return { ...node, attrs, content };
  },
});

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

// The lines of an item's text after its first are indented as far as the text, as Markdown writes them: at the
// margin, a line opening with a tag ("<u>" after a line break) ended the item for the reader.
const withinItem = (output: string, width: number) =>
  output.replace(/\n(?=[^ \n])/g, `\n${' '.repeat(width)}`);

const NoteTaskItem = TaskItem.extend({
  parseMarkdown(token, helpers) {
    return this.parent!({ ...token, nestedTokens: token.nestedTokens?.map(asParagraph) }, helpers);
  },
  renderMarkdown(node, helpers, ctx) {
    return withinItem(this.parent!(node, helpers, ctx), 2);
  },
});

const isEmptyParagraph = (node: JSONContent | undefined) =>
  node?.type === 'paragraph' && (node.content?.length ?? 0) === 0;

// Inside a list the reader gives a paragraph as a text token, which the stock items read as loose text beside
// their first paragraph: a document the schema refuses, or two paragraphs joined into one at the next save.
const asParagraph = (token: MarkdownToken): MarkdownToken =>
  token.type === 'text' && token.tokens ? { ...token, type: 'paragraph' } : token;
const withParagraphs = (tokens: MarkdownToken[] | undefined) =>
  tokens && (tokens.some((t) => t.type === 'paragraph') ? tokens.map(asParagraph) : tokens.map((t, i) => (i === 0 ? t : asParagraph(t))));

// Blank lines after an item's last block stand between it and the next item or block, not in the item: read as an
// empty line in it, they came back from the next save as "&nbsp;".
const withoutTrailingBlanks = (tokens: MarkdownToken[] | undefined) => {
  const end = tokens?.findLastIndex((t) => t.type !== 'space') ?? -1;
  return tokens && end >= 0 ? tokens.slice(0, end + 1) : tokens;
};

const NoteListItem = ListItem.extend({
  parseMarkdown(token, helpers) {
    const node = this.parent!({ ...token, tokens: withParagraphs(withoutTrailingBlanks(token.tokens)) }, helpers);
    if (Array.isArray(node) || !node?.content) return node;
    const content = gatherLooseText(node.content);
    if (isWrittenEmpty(token, content[0])) content[0] = { type: 'paragraph', content: [] };
    return { ...node, content };
  },
  renderMarkdown(node, helpers, ctx) {
    // A list from 0 is numbered from 0; the stock writer counts from 1 whenever the start is not set.
    const attrs = ctx.meta?.parentAttrs;
    const fromZero = ctx.parentType === 'orderedList' && attrs?.start === 0;
    let output = this.parent!(node, helpers, fromZero
      ? { ...ctx, index: ctx.index - 1, meta: { ...ctx.meta, parentAttrs: { ...attrs, start: 1 } } }
      : ctx);
    const prefix = /^(-|\w+[.)]) /.exec(output)?.[0];
    if (prefix) output = withinItem(output, prefix.length);
    if (!prefix || !isEmptyParagraph(node.content?.[0]) || (ctx.level ?? 1) > 1) return output;
    // An empty item at the top is its bare marker, with what follows in it on the next lines.
    return prefix.trimEnd() + output.slice(prefix.length);
  },
});

// The stock checklist reader splits the whole rest of the text into lines each time it is tried, which is at
// every block: a long note cost the square of its length. It is given only the lines the list can reach, up to the
// first line at the margin that is not a task line, and tried only where a task line opens.
const TASK_LINE = /^\s*[-+*]\s+\[[ xX]\]\s+.*$/;
const taskTokenizer = TaskList.config.markdownTokenizer!;
function taskListReach(src: string): string | null {
  const first = /^(?:[ \t]*\n)*([^\n]*)/.exec(src)!;
  if (!TASK_LINE.test(first[1])) return null;
  const after = /\n(?=[^\s])(?![-+*]\s+\[[ xX]\]\s)/g;
  after.lastIndex = first[0].length;
  const end = after.exec(src);
  return end ? src.slice(0, end.index + 1) : src;
}
const NoteTaskList = TaskList.extend({
  markdownTokenizer: {
    ...taskTokenizer,
    tokenize: (src, tokens, lexer) => {
      const reach = taskListReach(src);
      return reach === null ? undefined : taskTokenizer.tokenize(reach, tokens, lexer);
    },
  },
});

// A bulleted list that runs into a checklist is one list in Markdown, which the editor holds as two; a blank line
// between them would make it a loose one. A run of blocks kept as read is joined by the kinds at its ends, or, next
// to a block of the kind that stood there when it was read, by the gap read there: an edit beside a list keeps it
// loose or tight, and apart from the next, as it was.
const BULLETS = new Set(['bulletList', 'taskList']);
const firstKind = (block: JSONContent) => String(block.attrs?.first ?? block.type);
const lastKind = (block: JSONContent) => String(block.attrs?.last ?? block.type);
// A gap read narrower than the writer's own (the reader can end a list in the middle of a line) is not kept: the
// edited block beside it could then run into its neighbour.
const lineEnds = (text: string) => text.split('\n').length - 1;
function separator(one: JSONContent, two: JSONContent): string {
  const own = BULLETS.has(firstKind(two)) && BULLETS.has(lastKind(one)) ? '\n' : '\n\n';
  const after = one.attrs?.after as Gap | undefined;
  const before = two.attrs?.before as Gap | undefined;
  const read = after?.after === firstKind(two) ? after : before?.before === lastKind(one) ? before : undefined;
  return read && lineEnds(read.text) >= own.length ? read.text : own;
}
const NoteDocument = Document.extend({
  renderMarkdown(node, helpers) {
    const blocks = node.content ?? [];
    return blocks.map((block, i) => (i === 0 ? '' : separator(blocks[i - 1], block)) + helpers.renderChild!(block, i)).join('');
  },
});

// The reader puts emphasis only on text, and the writer closes every mark before a picture or a piece of source
// and opens it again after, so "*see <JIRA-1> now*" would come apart. Such a piece is read with the marks around
// it, and written as a stand-in character among the text, replaced by its Markdown once the marks are written.
// Blanks at the edges of inline code, which the writer moves outside the mark, are held the same way.
const MARKABLE = new Set(['image', 'sourceText']);
let PIECE = '\uE001';

const hasMark = (node: JSONContent | undefined, type: string) => node?.marks?.some((mark) => mark.type === type) ?? false;

// Emphasis inside emphasis of the same kind ("*a *b* c*") is the one mark, which a text holds once.
function markAll(type: string, content: JSONContent[], attrs?: Record<string, unknown>): JSONContent[] {
  const mark = attrs ? { type, attrs } : { type };
  return content.map((node) => node.type === 'text' || MARKABLE.has(node.type ?? '')
    ? { ...node, marks: hasMark(node, type) ? node.marks : [...(node.marks ?? []), mark] }
    : { ...node, content: node.content ? markAll(type, node.content, attrs) : undefined });
}

// The reader links a bare web address and takes every character of it as written, a backslash too, so the
// characters that mark emphasis or links are escaped only outside such an address. An escape in the punctuation
// that ends it would join the address, so that is written as it is: the reader takes it as text, and the writer's
// own emphasis marks never stand there (see unlinkAddresses).
function escapeOutsideAddresses(text: string): string {
  let out = '';
  let last = 0;
  for (const { start, end } of addressesIn(text)) {
    out += escapeMarkup(text, last, start) + text.slice(start, end);
    last = end;
  }
  return out + escapeMarkup(text, last, text.length);
}

// A character that marks emphasis or a link is escaped only where the reader could take it as one, so a line of a
// log or a name like snake_case is written as it was typed. What stands beyond the text is not known here (another
// mark, a line end), so a character at its edge is always escaped. A run of "_" between letters or digits neither
// opens nor closes emphasis; a run of "*" or "~" with a blank on both sides, inside the text, flanks nothing (a
// run is of one character, as the reader counts delimiters). Without a link
// definition in the note, only "](" makes a link, so a "]" is escaped before "(", "[" or ":", and a "[" only where
// it would open a task box. A note holding "]:" anywhere has every bracket escaped.
const MARKUP = /([\\`*_[\]~])\1*/g;
const WORD = /^[\p{L}\p{N}]$/u;
let DEFINITIONS = true;
function escapeMarkup(text: string, from: number, to: number): string {
  // Blanks at the edges of a text are moved outside its marks by the writer, so they stand beside nothing.
  const first = text.search(/\S/);
  const last = text.length - /\s*$/.exec(text)![0].length;
  return text.slice(from, to).replace(MARKUP, (run, _char, offset: number) => {
    const start = from + offset;
    const before = [...text.slice(Math.max(0, start - 2), start)].at(-1) ?? '';
    const next = text.codePointAt(start + run.length);
    const after = next === undefined ? '' : String.fromCodePoint(next);
    if (run[0] === '_' && WORD.test(before) && WORD.test(after)) return run;
    const inside = start > first && start + run.length < last;
    if ((run[0] === '*' || run[0] === '~') && before === ' ' && after === ' ' && inside) return run;
    return [...run].map((c, i) => (needsEscape(c, start + i, text) ? `\\${c}` : c)).join('');
  });
}
function needsEscape(c: string, at: number, text: string): boolean {
  if (c === '[') return DEFINITIONS || (at === 0 && /^\[[ xX]\]/.test(text));
  if (c === ']') return DEFINITIONS || at === text.length - 1 || `([:${PIECE}`.includes(text[at + 1]);
  return true;
}

// A list of bullets and task lines is one list to the reader and several to the editor, each of a run of its items:
// each is its own block as read, so an edit in one keeps the others, and the gaps between them, as they were.
function listParts(token: MarkdownToken, nodes: JSONContent[]): ReadToken[] {
  const whole = [{ raw: token.raw ?? '', nodes }];
  const items = token.type === 'list' ? token.items : undefined;
  if (!items || nodes.length < 2) return whole;
  let at = 0;
  const parts = nodes.map((node) => {
    const count = node.content?.length ?? 0;
    at += count;
    return { raw: items.slice(at - count, at).map((item) => item.raw ?? '').join(''), nodes: [node] };
  });
  return at === items.length && parts.every((part) => part.raw !== '') ? parts : whole;
}

type ParseToken = (token: MarkdownToken, implicitParagraphs?: boolean) => JSONContent | JSONContent[] | null;
interface Reading {
  depth: number;
  // The top-level tokens of the text being read, while a note is read.
  top: ReadToken[] | null;
}

class NoteMarkdownManager extends MarkdownManager {
  reading: Reading = { depth: 0, top: null };

  // The document of a text, and the source of each of its top-level blocks.
  read(markdown: string): { doc: JSONContent; kept: KeptSource | null } {
    // The reader takes every line end as a line feed.
    const source = markdown.replace(/\r\n?/g, '\n');
    const top: ReadToken[] = [];
    this.reading.top = top;
    try {
      const doc = this.parse(source);
      return { doc, kept: KeptSource.read(source, top, doc.content ?? []) };
    } finally {
      this.reading.top = null;
    }
  }
}
type Stock = Record<'parseToken' | 'createTokenizerHelpers' | 'createParseHelpers', (...args: never[]) => unknown>;
const stock = MarkdownManager.prototype as unknown as Stock;
const stockParseToken = stock.parseToken as ParseToken;
// The stock reader makes a new set of helpers, a few functions bound to what they read, for every token it turns
// into nodes and every place a tokenizer of the editor is tried at: 32,000 sets for a 200 KB note. They hold
// nothing else, so one set serves each reader and each lexer.
const tokenizerHelpers = new WeakMap<object, unknown>();
const parseHelpers = new WeakMap<object, unknown>();
const once = (made: WeakMap<object, unknown>, of: object, make: () => unknown) =>
  made.get(of) ?? made.set(of, make()).get(of);
const stockRenderNodes = MarkdownManager.prototype.renderNodes;
type MarkOfText = NonNullable<JSONContent['marks']>[number];
interface StockWriter {
  encodeTextForMarkdown(text: string, node: JSONContent, parentNode?: JSONContent): string;
  renderNodeToMarkdown(node: JSONContent, parentNode?: JSONContent, index?: number, level?: number): string;
  getMarkOpening(type: string, mark: MarkOfText, mode: 'markdown', markText?: string): string;
  getMarkClosing(type: string, mark: MarkOfText, mode: 'markdown', markText?: string): string;
}
Object.assign(NoteMarkdownManager.prototype, {
  createTokenizerHelpers(this: NoteMarkdownManager, lexer: object) {
    return once(tokenizerHelpers, lexer, () => stock.createTokenizerHelpers.call(this, lexer as never));
  },
  createParseHelpers(this: NoteMarkdownManager) {
    return once(parseHelpers, this, () => stock.createParseHelpers.call(this));
  },
  applyMarkToContent: markAll,
  // The text of a paragraph or a heading holding marks is written by the mark rules of writeInline; the stock
  // writer closed overlapping marks crosswise and wrote some as HTML, which the reader keeps as source.
  renderNodes(this: NoteMarkdownManager, nodes: JSONContent | JSONContent[], parentNode?: JSONContent, separator = '', index = 0, level = 0) {
    const inText = parentNode?.type === 'paragraph' || parentNode?.type === 'heading';
    if (!Array.isArray(nodes) || !inText || !nodes.some((node) => node.marks?.length)) {
      return stockRenderNodes.call(this, nodes, parentNode, separator, index, level);
    }
    const own = this as unknown as StockWriter;
    return writeInline(nodes, {
      text: (text, marks) => own.encodeTextForMarkdown(text, { type: 'text', text, marks }, parentNode),
      node: (node, at) => own.renderNodeToMarkdown(node, parentNode, at, level),
      open: (mark, spanText) => own.getMarkOpening(mark.type, mark, 'markdown', spanText),
      close: (mark, spanText) => own.getMarkClosing(mark.type, mark, 'markdown', spanText),
      standIn: (c) => c === PIECE || c === CODE_BLANK,
    });
  },
  // Each top-level token is noted with the nodes it became.
  parseToken(this: NoteMarkdownManager, token: MarkdownToken, implicit?: boolean) {
    const { reading } = this;
    reading.depth += 1;
    try {
      const parsed = stockParseToken.call(this, token, implicit);
      if (reading.depth > 1 || parsed === null) return parsed;
      const nodes = [parsed].flat().map(inStretches);
      reading.top?.push(...listParts(token, nodes));
      return Array.isArray(parsed) ? nodes : nodes[0];
    } finally {
      reading.depth -= 1;
    }
  },
  // Emptiness is told from the document (see writeNote): a text of "&nbsp;" kept as read, or a no-break space
  // typed, is not empty.
  isEmptyOutput: () => false,
  escapeMarkdownSyntax: escapeOutsideAddresses,
});

function holdPieces(manager: MarkdownManager, node: JSONContent, pieces: string[]): JSONContent {
  if (node.type === 'paragraph' || node.type === 'heading') {
    node = { ...node, content: node.content && unlinkAddresses(joinStretches(node.content, node.type === 'heading')) };
  }
  if (MARKABLE.has(node.type ?? '')) {
    pieces.push(manager.renderNodes({ ...node, marks: undefined }));
    return { type: 'text', text: PIECE, marks: node.marks };
  }
  if (node.type === 'text' && node.marks?.some((mark) => mark.type === 'code')) {
    const text = node.text ?? '';
    const lead = /^ */.exec(text)![0].length;
    const trail = text.trim() === '' ? 0 : / *$/.exec(text)![0].length;
    return { ...node, text: CODE_BLANK.repeat(lead) + text.slice(lead, text.length - trail) + CODE_BLANK.repeat(trail) };
  }
  if (!node.content) return node;
  const content = node.content.map((child) => holdPieces(manager, child, pieces));
  return { ...node, content };
}

// The reader takes a web address up to the next blank, with any markup in between: "https://x.org*it*" is one
// address, and so is an address in emphasis of the character it holds, or ends in unescaped ("*https://x.org/a*b*",
// "~~www.x.org/a~~~"). Where the markup written after an address, or around it, would join it, the address is
// written so that the reader does not link it: its first letter as its character reference, and the rest as text,
// escaped where it needs it.
const BREAKS = new Set(['hardBreak', 'softBreak']);
// So is the opening of an address at the end of a text with markup right after it, which this reader does not link
// ("https://`x`.org") but Markdown readers that link more freely run on into the markup.
const OPEN_ADDRESS = /(?:https?|ftp):\/\/\S*$|www\.\S*$/i;
const DELIMITER_OF: ReadonlyArray<[string, string]> = [['bold', '*'], ['italic', '*'], ['strike', '~']];
function unlinkAddresses(content: JSONContent[]): JSONContent[] {
  // Markdown readers that link more freely than this one's take the "~~" closing right after an address into it.
  const strikeCloses = (node: JSONContent, next: JSONContent | undefined) => hasMark(node, 'strike') && !hasMark(next, 'strike');
  const ends = (next: JSONContent | undefined) =>
    next === undefined || BREAKS.has(next.type ?? '') || (next.type === 'text' && !hasMark(next, 'code') && /^\s/.test(next.text ?? ''));
  let changed = false;
  const out = content.flatMap((node, i) => {
    if (node.type !== 'text' || hasMark(node, 'code') || !node.text) return [node];
    const text = node.text;
    const delimiters = DELIMITER_OF.filter(([type]) => hasMark(node, type)).map(([, c]) => c);
    const parts: JSONContent[] = [];
    // The text after an address taken out is read afresh: an address further on may now be linked.
    let last = 0;
    for (;;) {
      const rest = text.slice(last);
      const opening = ends(content[i + 1]) ? null : OPEN_ADDRESS.exec(rest);
      const unsafe = addressesIn(rest).find(({ start, end }) =>
        (end === rest.length && (!ends(content[i + 1]) || strikeCloses(node, content[i + 1]))) ||
        delimiters.some((c) => rest.slice(start, end).includes(c))) ??
        (opening ? { start: opening.index } : undefined);
      if (!unsafe) break;
      const letter = String.fromCodePoint(rest.codePointAt(unsafe.start)!);
      if (unsafe.start > 0) parts.push({ ...node, text: rest.slice(0, unsafe.start) });
      parts.push({ type: 'sourceText', attrs: { text: reference(letter) }, marks: node.marks });
      last += unsafe.start + letter.length;
    }
    if (parts.length === 0) return [node];
    changed = true;
    return [...parts, { ...node, text: text.slice(last) }];
  });
  return changed ? out : content;
}

function unusedPrivateUse(text: string, count: number): string[] {
  const used = new Set(text.match(/[\uE000-\uF8FF]/g));
  const free: string[] = [];
  for (let code = 0xe000; free.length < count; code += 1) {
    const c = String.fromCharCode(code);
    if (!used.has(c)) free.push(c);
  }
  return free;
}

function writeNote(manager: MarkdownManager, doc: JSONContent): string {
  if ((doc.content ?? []).every(isEmptyParagraph)) return '';
  [CODE_BLANK, PIECE] = unusedPrivateUse(JSON.stringify(doc), 2);
  const pieces: string[] = [];
  DEFINITIONS = JSON.stringify(doc).includes(']:');
  const written = manager.serialize(holdPieces(manager, doc, pieces));
  let next = 0;
  return written.replaceAll(CODE_BLANK, ' ').replaceAll(PIECE, () => pieces[next++] ?? '');
}

// Text that is not read as Markdown keeps its lines: a blank line parts two paragraphs and every other line end
// stays one inside its paragraph, held as the reader holds it, so the note saved holds the lines pasted. The stock
// paste made each line a paragraph of its own, saved with a blank line after it.
function pastedLines(schema: Schema, text: string, marks: readonly Mark[]): Slice {
  const lines = text.replace(/\r\n?/g, '\n').replace(/^(?:[ \t]*\n)+|(?:\n[ \t]*)+$/g, '');
  const json = marks.map((mark) => mark.toJSON() as { type: string });
  const paragraphs = lines.split(/\n(?:[ \t]*\n)+/).map((paragraph) => schema.nodeFromJSON(inStretches({
    type: 'paragraph',
    content: paragraph === '' ? [] : [{ type: 'text', text: paragraph, marks: json }],
  })));
  return new Slice(Fragment.from(paragraphs), 1, 1);
}

const keptSources = new WeakMap<Editor, KeptSource>();
const OPENS_BLOCK = /^ {0,3}(?:#{1,6}(?:[ \t]|$)|[-*+][ \t]|\d{1,9}[.)][ \t]|>|```|~~~|\|.*\|[ \t]*$)/m;

// The stock extension, with the manager above and the writer around it.
const NoteMarkdown = Markdown.extend({
  onBeforeCreate() {
    const manager = new NoteMarkdownManager({
      indentation: this.options.indentation,
      marked: this.options.marked,
      extensions: this.editor.extensionManager.baseExtensions,
    });
    this.storage.manager = manager;
    this.editor.markdown = manager;
    this.editor.getMarkdown = () => {
      const kept = keptSources.get(this.editor);
      return writeNote(manager, kept ? kept.toJSON(this.editor.state.doc) : this.editor.getJSON());
    };
    const { content, contentType } = this.editor.options;
    if (contentType !== 'markdown' || typeof content !== 'string') return;
    const { doc, kept } = manager.read(content);
    if (!doc.content?.length) return;
    this.editor.options.content = doc;
    if (kept) keptSources.set(this.editor, kept);
  },
  // The document the editor starts from is the one read; its blocks are tied to their source as it is made.
  // Markdown pasted as plain text becomes its blocks, as in any Markdown notes program; a text with no line that
  // opens a block, or a paste as plain text (Ctrl+Shift+V), is taken as the lines it is (see pastedLines).
  addProseMirrorPlugins() {
    const { editor } = this;
    const manager = this.storage.manager;
    let linesPasted: Slice | null = null;
    return [
      new Plugin({ state: { init: (_config, state) => keptSources.get(editor)?.hold(state.doc), apply: () => undefined } }),
      new Plugin({
        props: {
          clipboardTextParser: (text, $context, plain) => {
            linesPasted = plain || !OPENS_BLOCK.test(text) ? pastedLines(editor.schema, text, $context.marks()) : null;
            if (linesPasted) return linesPasted;
            const doc = editor.schema.nodeFromJSON(manager.parse(text.replace(/\r\n?/g, '\n')));
            const open = (node: ProseMirrorNode | null) => (node?.type.name === 'paragraph' ? 1 : 0);
            return new Slice(doc.content, open(doc.firstChild), open(doc.lastChild));
          },
          // Lines taken as they are skip the paste rules too, which would read the emphasis in them ("_id_=5").
          // The page hands the paste on as a slice of its own making, so it is known by what it holds.
          handlePaste: (view, _event, slice) => {
            const lines = linesPasted;
            linesPasted = null;
            if (!lines?.content.eq(slice.content)) return false;
            view.dispatch(view.state.tr.replaceSelection(slice).scrollIntoView().setMeta('paste', true));
            return true;
          },
        },
      }),
    ];
  },
});

// The reader asks where the next underline may start at every piece of a paragraph's text; the stock answer
// lowered the whole rest of the paragraph each time, which made a long paragraph cost the square of its length. An
// answer nearer than the truth only makes the reader look again from there, so it looks no further than a short
// stretch: each look costs its length, and in a log a piece of text ends every few words anyway.
const UNDERLINE_LOOKAHEAD = 256;
const underlineTokenizer = Underline.config.markdownTokenizer!;
const NoteUnderline = Underline.extend({
  markdownTokenizer: {
    ...underlineTokenizer,
    start: (src: string) => {
      const at = src.slice(0, UNDERLINE_LOOKAHEAD).search(/<u>/i);
      return at >= 0 || src.length <= UNDERLINE_LOOKAHEAD ? at : UNDERLINE_LOOKAHEAD - 3;
    },
  },
});

// Marks the editor draws on blocks of their own kind. Only the top-level blocks a change reached are looked at
// again, so a key in a large note stays cheap.
type MarksIn = (doc: ProseMirrorNode, from: number, to: number) => Decoration[];
function blockMarks(name: string, marksIn: MarksIn, shown = (marks: DecorationSet, _state: EditorState) => marks) {
  return Extension.create({
    name,
    addProseMirrorPlugins: () => [
      new Plugin<DecorationSet>({
        state: {
          init: (_config, state) => DecorationSet.create(state.doc, marksIn(state.doc, 0, state.doc.content.size)),
          apply: (tr, marks, before) => {
            if (!tr.docChanged) return marks;
            const from = before.doc.content.findDiffStart(tr.doc.content);
            const end = before.doc.content.findDiffEnd(tr.doc.content);
            const mapped = marks.map(tr.mapping, tr.doc);
            if (from === null || !end) return mapped;
            const around = (at: number, side: 'before' | 'after') => {
              const $at = tr.doc.resolve(at);
              return $at.depth === 0 ? at : $at[side](1);
            };
            const lo = around(from, 'before');
            const hi = around(Math.max(from, end.b), 'after');
            return mapped.remove(mapped.find(lo + 1, hi - 1)).add(tr.doc, marksIn(tr.doc, lo, hi));
          },
        },
        props: { decorations(state) { return shown(this.getState(state)!, state); } },
      }),
    ],
  });
}

// A line of nothing but no-break spaces looks like an empty line, which holds nothing; it is marked so the user can
// tell it holds something.
const isNoBreakLine = (node: ProseMirrorNode) =>
  node.isTextblock && node.childCount === 1 && node.firstChild!.isText && /^\u00a0+$/.test(node.firstChild!.text!);
const NoBreakLines = blockMarks('noBreakLines', (doc, from, to) => {
  const marks: Decoration[] = [];
  doc.nodesBetween(from, to, (node, pos) => {
    if (isNoBreakLine(node)) marks.push(Decoration.node(pos, pos + node.nodeSize, { class: 'note-no-break' }));
    return !node.isTextblock;
  });
  return marks;
});

// Each stretch of a long text is a box of its own, which the page lays out only when it comes into view (see
// notes.css): a 4,000-line log was otherwise laid out whole before the editor showed. The stretch holding the
// cursor is always laid out, or the page would move a cursor put there out of view, such as at the end of the text
// when the note opens, to the stretch's start.
const STRETCH_CLASS = 'note-stretch';
const Stretches = blockMarks('stretches', (doc, from, to) => {
  const marks: Decoration[] = [];
  doc.nodesBetween(from, to, (node, pos) => {
    if (!node.isTextblock) return true;
    let start = pos + 1;
    node.forEach((child, offset) => {
      if (child.type.name !== 'softBreak') return;
      marks.push(Decoration.inline(start, pos + 1 + offset, { class: STRETCH_CLASS }));
      start = pos + 2 + offset;
    });
    if (start > pos + 1) marks.push(Decoration.inline(start, pos + node.nodeSize - 1, { class: STRETCH_CLASS }));
    return false;
  });
  return marks;
}, (marks, state) => {
  // The two stretches before it are laid out too, as they fill the view above the cursor: laid out only once the
  // view had scrolled to the cursor, they took a height other than the one guessed and moved the cursor out of the
  // view again, as after a long log was pasted.
  const { $head } = state.selection;
  const starts = [$head.start()];
  $head.parent.forEach((child, offset, index) => {
    if (index < $head.index() && child.type.name === 'softBreak') starts.push($head.start() + offset + 1);
  });
  const reach = pagedTo.getState(state);
  const here = marks.find(Math.min(starts[Math.max(0, starts.length - 3)], reach ?? Infinity), Math.max($head.pos, reach ?? 0));
  const laidOut = here.map((mark) => Decoration.inline(mark.from, mark.to, { class: `${STRETCH_CLASS} note-stretch-here` }));
  return here.length === 0 ? marks : marks.remove(here).add(state.doc, laidOut);
}).extend({
  addProseMirrorPlugins() {
    return [...(this.parent?.() ?? []), new Plugin({ props: { handleScrollToSelection: scrollToStretchClose } }),
      new Plugin({ key: pagedTo, state: { init: () => null, apply: (tr) => tr.getMeta(pagedTo) ?? null },
        props: { handleKeyDown: layOutPage } })];
  },
});

// Page Up and Page Down are the page's own motion, which lands a cursor moving into a stretch not laid out at that
// stretch's start: a view taller than the two stretches laid out above the cursor took Page Up there. Before the
// page moves the cursor, the stretches between it and a view's height away are laid out, until the cursor moves.
const pagedTo = new PluginKey<number | null>('pagedTo');
function layOutPage(view: EditorView, event: KeyboardEvent): boolean {
  const up = event.key === 'PageUp';
  if ((!up && event.key !== 'PageDown') || event.ctrlKey || event.altKey || event.metaKey) return false;
  const { $head } = view.state.selection;
  if (!$head.parent.isTextblock || !$head.parent.content.content.some((child) => child.type.name === 'softBreak')) return false;
  const height = scrollerOf(view.dom)?.clientHeight ?? window.innerHeight;
  const goal = view.coordsAtPos($head.pos).top + (up ? -height : height);
  let reach = up ? $head.start() : $head.end();
  $head.parent.forEach((child, offset) => {
    if (child.type.name !== 'softBreak') return;
    const at = $head.start() + offset;
    const top = view.coordsAtPos(at).top;
    if (up ? at < $head.pos && top <= goal : at > $head.pos && top >= goal && reach === $head.end()) reach = at;
  });
  view.dispatch(view.state.tr.setMeta(pagedTo, reach));
  return false;
}

// The view measures a cursor at the close of a stretch by what comes after the stretch, and at the end of the text
// by the stretch's whole box: each key typed at the end of a long text scrolled that box's top into view, the page
// scrolled back to the cursor, and the whole screen was drawn again. There the cursor is measured by the text
// before it, and the text scrolled only as far as it takes to show it.
const SCROLL_MARGIN = 5;
function scrollToStretchClose(view: EditorView): boolean {
  const { $head } = view.state.selection;
  if (!$head.nodeBefore?.isText || ($head.nodeAfter && $head.nodeAfter.type.name !== 'softBreak')) return false;
  if (!view.domAtPos($head.pos, -1).node.parentElement?.closest(`.${STRETCH_CLASS}`)) return false;
  const cursor = view.coordsAtPos($head.pos, -1);
  const scroller = scrollerOf(view.dom);
  const box = scroller?.getBoundingClientRect() ?? { top: 0, bottom: window.innerHeight };
  const by = cursor.top < box.top + SCROLL_MARGIN ? cursor.top - box.top - SCROLL_MARGIN
    : cursor.bottom > box.bottom - SCROLL_MARGIN ? cursor.bottom - box.bottom + SCROLL_MARGIN : 0;
  if (by !== 0 && scroller) scroller.scrollTop += by;
  else if (by !== 0) window.scrollBy(0, by);
  return true;
}

// A long text made in the editor, such as a log pasted into a code block, is held in stretches as a text read is,
// once it runs past two of them; and no stretch ends in a line feed, as when Enter is typed at a stretch's close:
// the line feed goes after the node, where the box draws the empty line it opens. Only the texts an edit reached
// are looked at, and no position moves, a line end and its node being one position each.
const HeldInStretches = Extension.create({
  name: 'heldInStretches',
  addProseMirrorPlugins: () => [new Plugin({
    appendTransaction(transactions, _before, state) {
      if (!transactions.some((tr) => tr.docChanged)) return null;
      let reached: [number, number][] = [];
      for (const map of transactions.flatMap((tr) => tr.mapping.maps)) {
        reached = reached.map(([from, to]) => [map.map(from, -1), map.map(to, 1)]);
        map.forEach((_from, _to, from, to) => reached.push([from, to]));
      }
      const { doc, schema } = state;
      const tr = state.tr;
      const softBreak = schema.nodes.softBreak;
      const done = new Set<number>();
      for (const [from, to] of reached) {
        doc.nodesBetween(Math.max(0, from - 1), Math.min(doc.content.size, to + 1), (block, pos) => {
          if (!block.isTextblock) return true;
          if (!IN_STRETCHES.has(block.type.name)) return false;
          const start = pos + 1;
          block.nodesBetween(Math.max(0, from - 1 - start), Math.min(block.content.size, to + 1 - start), (child, offset, _parent, index) => {
            const at = start + offset;
            if (done.has(at)) return;
            done.add(at);
            if (child.isText && child.text!.length > 2 * STRETCH) {
              const parts = stretchesOf(child.toJSON() as JSONContent);
              if (parts.length > 1) tr.replaceWith(at, at + child.nodeSize, parts.map((part) => schema.nodeFromJSON(part)));
            }
            const before = index > 0 ? block.child(index - 1) : null;
            const feeds = before?.isText ? /\n*$/.exec(before.text!)![0].length : 0;
            if (child.type === softBreak && feeds > 0) {
              tr.replaceWith(at - feeds, at + 1, [softBreak.create(), schema.text('\n'.repeat(feeds), before!.marks)]);
            }
          });
          return false;
        });
      }
      return tr.docChanged ? tr.setSelection(state.selection.map(tr.doc, new Mapping())) : null;
    },
  })],
});

// Each block takes the direction of its own text, as the notes list does for each row: an English note in the
// Arabic interface runs left to right, and a line of Arabic in it right to left.
const BLOCKS = ['paragraph', 'heading', 'blockquote', 'listItem', 'taskItem', 'codeBlock', 'sourceBlock'];
const OwnDirection = Extension.create({
  name: 'ownDirection',
  addGlobalAttributes: () => [
    { types: BLOCKS, attributes: { dir: { default: null, parseHTML: () => null, renderHTML: () => ({ dir: 'auto' }) } } },
  ],
});

// Notes are stored as Markdown, so the editor is limited to what Markdown writes back: three heading levels and no
// links (a pasted address stays text).
export function noteExtensions(placeholder: string): Extensions {
  return [
    StarterKit.configure({
      heading: false, link: false, paragraph: false, blockquote: false, orderedList: false, listItem: false,
      code: false, codeBlock: false, document: false, underline: false,
    }),
    NoteUnderline,
    NoteDocument,
    NoteParagraph,
    SoftBreak,
    NoteCode,
    NoteCodeBlock,
    SourceText,
    SourceBlock,
    NoteHeading.configure({ levels: [1, 2, 3] }),
    NoteOrderedList,
    NoteListItem,
    NoteBlockquote,
    NoteTaskList,
    NoteTaskItem.configure({ nested: true }),
    Placeholder.configure({ placeholder }),
    NotePicture,
    OwnDirection,
    NoBreakLines,
    Stretches,
    HeldInStretches,
    DrawnBlocks,
    NoteMarkdown.configure({ indentation: { style: 'space', size: 2 }, marked: noteMarked() }),
  ];
}
