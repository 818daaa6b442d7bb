import { describe, expect, it } from 'vitest';
import type { Editor, JSONContent } from '@tiptap/core';
import { Selection } from '@tiptap/pm/state';
import { noteEditors } from '../test/noteEditors';

const { open } = noteEditors();

// One letter typed at the end of the text, where the cursor is when a note is opened.
function typeAtEnd(editor: Editor): string {
  editor.commands.insertContentAt(Selection.atEnd(editor.state.doc).from, '!');
  return editor.getMarkdown().trimEnd();
}

const doc = (...content: JSONContent[]): JSONContent => ({ type: 'doc', content });
const text = (t: string, ...marks: string[]): JSONContent =>
  marks.length > 0 ? { type: 'text', text: t, marks: marks.map((type) => ({ type })) } : { type: 'text', text: t };
const paragraph = (...content: JSONContent[]): JSONContent => ({ type: 'paragraph', content });
const heading = (level: number, ...content: JSONContent[]): JSONContent => ({ type: 'heading', attrs: { level }, content });
const code = (body: string): JSONContent => ({ type: 'codeBlock', attrs: { language: null }, content: [text(body)] });
const item = (...content: JSONContent[]): JSONContent => ({ type: 'listItem', content });
const breakLine: JSONContent = { type: 'hardBreak' };
const bullets = (...texts: string[]): JSONContent => ({ type: 'bulletList', content: texts.map((t) => item(paragraph(text(t)))) });
const source = (t: string, ...marks: string[]): JSONContent => ({ type: 'sourceText', attrs: { text: t }, marks: marks.map((type) => ({ type })) });

// Documents made in the editor itself: what is saved after the edit must open as that same document.
const TYPED: ReadonlyArray<[string, JSONContent]> = [
  ['a heading ending in a hash mark', doc(heading(2, text('Release #')))],
  ['a heading ending in two hash marks', doc(heading(1, text('Checklist ##')))],
  ['a heading of nothing but hash marks', doc(heading(3, text('##')))],
  ['an underlined heading of two lines', doc(heading(1, text('one\ntwo')), paragraph(text('x')))],
  ['a heading with a line break', doc(heading(2, text('Plan')), paragraph(text('x')), heading(2, text('one'), breakLine, text('two')))],
  ['a heading of level one with a line break', doc(heading(1, text('one'), breakLine, text('- two')))],
  ['a heading of level three with a line break', doc(heading(3, text('one'), breakLine, text('two')))],
  ['a code block holding three backticks', doc(code('before\n```\nafter'), paragraph(text('x')))],
  ['a code block holding four backticks', doc(code('````\ninside\n````'), paragraph(text('x')))],
  ['an ordered list from 0', doc({ type: 'orderedList', attrs: { start: 0, type: null }, content: [item(paragraph(text('zero'))), item(paragraph(text('one')))] })],
  ['a list item of an empty paragraph and a rule', doc({ type: 'bulletList', content: [item(paragraph(), { type: 'horizontalRule' })] }, paragraph(text('x')))],
  ['inline code with blanks at both ends', doc(paragraph(text('run '), text(' make all ', 'code'), text(' now')))],
  ['inline code that starts with a blank', doc(paragraph(text(' x', 'code'), text(' and '), text('y  ', 'code')))],
  ['inline code inside bold', doc(paragraph(text('see '), text('make', 'bold', 'code'), text(' now', 'bold')))],
  ['inline code holding runs of one and two backticks', doc(paragraph(text('run '), text('a ` b `` c', 'code'), text(' x')))],
  ['inline code holding runs of one, two and three backticks', doc(paragraph(text('``` a ` b ``', 'code')))],
  ['leading tabs', doc(paragraph(text('\tone\n\t\ttwo')), paragraph(text('\t- not a list')))],
  ['a bare address holding _ and ~', doc(paragraph(text('see https://github.com/acme/my_repo for the code')))],
  ['a bare address holding * [ ] and a backslash', doc(paragraph(text('at https://example.com/a*b*[1]/~x\\y_ now')))],
  ['an address inside bold', doc(paragraph(text('go '), text('www.example.com/x_y_z', 'bold'), text(' now')))],
  ['bold around CJK brackets between letters', doc(paragraph(text('これは'), text('「重要」', 'bold'), text('です。')))],
  ['bold around CJK brackets after inline code', doc(paragraph(text('これは', 'code'), text('「重要」', 'bold'), text('です。')))],
  ['bold ending in a full-width colon before a letter', doc(paragraph(text('警告：', 'bold'), text('不要删除')))],
  ['bold ending in a colon before a letter', doc(paragraph(text('Note:', 'bold'), text('read')))],
  ['italic and strike with punctuation inside', doc(paragraph(text('a'), text('(b)', 'italic'), text('c'), text('"d"', 'strike'), text('e')))],
  ['a soft line break', doc(paragraph(text('a\n'), text('- b', 'italic'), text('\nc')))],
  ['the text &nbsp;', doc(paragraph(text('&nbsp;')))],
  ['a list item of the text &nbsp;', doc(bullets('&nbsp;', 'x'))],
  ['a paragraph of a no-break space', doc(paragraph(text('\u00a0')), paragraph(text('x')))],
  ['an address before italic', doc(paragraph(text('https://x.org'), text('it', 'italic')))],
  ['an address before strike', doc(paragraph(text('see https://x.org/a_b'), text('gone', 'strike')))],
  ['an address before inline code', doc(paragraph(text('www.example.com/x_y'), text('make', 'code')))],
  ['an address holding a star in italic before a letter', doc(paragraph(text('x '), text('https://example.com/a*b', 'italic'), text('y')))],
  ['an address before CJK brackets in italic', doc(paragraph(text('https://x.org'), text('「重要」', 'italic')))],
  ['two addresses in one text before bold', doc(paragraph(text('https://a.org/https://b.org/x_y'), text('b', 'bold')))],
  ['an address in capitals running into a mail address before italic', doc(paragraph(text('HTTPS://X.ORGops@example.com'), text('https://example.com/a_b', 'italic'), text('x')))],
  ['a letter struck out before italic punctuation struck out too', doc(paragraph(text('x'), text('a', 'strike'), text(')', 'italic', 'strike')))],
  ['an address struck out, then one in bold too, before a letter', doc(paragraph(text('https://x.org/a_b', 'strike'), text('https://x.org/c', 'bold', 'strike'), text('d')))],
  ['strike around italic ending together before a letter', doc(paragraph(text('a ', 'strike'), text('b', 'strike', 'italic'), text('c')))],
  ['bold around inline code ending together before a letter', doc(paragraph(text('a ', 'bold'), text('b', 'bold', 'code'), text('c')))],
  ['strike around italic opening together after a letter', doc(paragraph(text('c'), text('b', 'strike', 'italic'), text(' a', 'strike')))],
  ['strike around italic ending together in CJK', doc(paragraph(text('これは'), text('重要', 'strike', 'italic'), text('です', 'strike'), text('。')))],
  ['italic ending in punctuation before strike', doc(paragraph(text('a)', 'italic'), text('b', 'strike')))],
  ['bold and strike ending together before italic', doc(paragraph(text('a', 'bold', 'strike'), text('b', 'italic')))],
  ['bold and italic overlapping', doc(paragraph(text('a ', 'bold'), text('b', 'bold', 'italic'), text('c d', 'italic')))],
  ['bold and italic overlapping between letters', doc(paragraph(text('x'), text('a', 'bold'), text('b', 'bold', 'italic'), text('c', 'italic'), text('y')))],
  ['italic inside bold ending together between letters', doc(paragraph(text('x'), text('a', 'bold'), text('b', 'bold', 'italic'), text('y')))],
  ['bold inside italic ending in punctuation before a letter', doc(paragraph(text('x ', 'italic'), text('b:', 'italic', 'bold'), text('y', 'italic')))],
  ['bold and italic opening together around CJK brackets, bold ending first', doc(paragraph(text('これは'), text('「重要」', 'bold', 'italic'), text('です', 'italic'), text('。')))],
  ['strike and bold overlapping', doc(paragraph(text('a', 'strike'), text('b', 'strike', 'bold'), text('c', 'bold')))],
  ['underline and bold overlapping', doc(paragraph(text('a', 'underline'), text('b', 'underline', 'bold'), text('c', 'bold')))],
  ['inline code and bold overlapping', doc(paragraph(text('a', 'code'), text('b', 'code', 'bold'), text('c', 'bold')))],
  ['inline code holding a star and a backtick in bold', doc(paragraph(text('word*`', 'bold', 'code')))],
  ['inline code holding a backtick in bold, then more code', doc(paragraph(text('a`', 'bold', 'code'), text('`', 'code')))],
  ['bold in strike in italic over an address', doc(paragraph(text('www.example.c', 'bold', 'italic', 'strike'), text('o', 'italic'), text('m/x')))],
  ['an address ending in a tilde struck out', doc(paragraph(text('www.example.com/x~', 'strike'), text(' end')))],
  ['underline after a line break in a list item', doc({ type: 'bulletList', content: [item(paragraph(text('a'), breakLine, text('b', 'underline')))] }, paragraph(text('x')))],
  ['private-use characters beside emphasis around source', doc(paragraph(text('x \uE000 \uE001 '), text('a ', 'italic'), source('<JIRA-1>', 'italic'), text(' b', 'italic')))],
];

describe('a note made in the editor', () => {
  it.each(TYPED)('reads back the same after an edit: %s', (_name, content) => {
    const editor = open('');
    editor.commands.setContent(content);
    const saved = typeAtEnd(editor);
    const reopened = open(saved);
    expect(() => reopened.state.doc.check()).not.toThrow();
    expect(reopened.getJSON()).toEqual(editor.getJSON());
    expect(open(saved).getMarkdown().trimEnd()).toBe(saved);
  });
});

// Texts stored as typed (the quick note, an import): one letter added at the end, and every other character is
// still where it was.
const STORED: ReadonlyArray<[string, string]> = [
  ['Ticket <JIRA-123> is blocked', 'Ticket <JIRA-123> is blocked!'],
  ['Fix the <script> loader', 'Fix the <script> loader!'],
  ['<!-- rotate the key -->', '<!-- rotate the key -->!'],
  ['See [the docs](https://example.com/docs) first', 'See [the docs](https://example.com/docs) first!'],
  ['<ops@example.com>', '<ops@example.com>!'],
  ['<https://status.example.com>', '<https://status.example.com>!'],
  ['| a | b |\n|---|---|\n| 1 | 2 |', '| a | b |\n|---|---|\n| 1 | 2 |!'],
  ['&copy; 2024 &mdash;', '&copy; 2024 &mdash;!'],
  ['#### four', '#### four!'],
  ['1. one\n2.\n3. three', '1. one\n2.\n3. three!'],
  ['### foo \\###\n\nx', '### foo \\###\n\nx!'],
  ['![alt](/pic "title")', '![alt](/pic "title")!'],
  ['[docs]: https://example.com "Docs"\n\nsee [docs]', '[docs]: https://example.com "Docs"\n\nsee [docs]!'],
  ['# Plan\n\n<div>\n*raw*\n</div>\n\nend', '# Plan\n\n<div>\n*raw*\n</div>\n\nend!'],
  ['**see `make` now**', '**see `make` now!**'],
  ['x &quot;y&quot; &#169; &#x1F600;', 'x &quot;y&quot; &#169; &#x1F600;!'],
  // Blocks before the edited one keep every byte, escapes, markers and blank lines too.
  ['* one\n* two\n\nsnake\\_case -DCMAKE\\_BUILD\\_TYPE\n\n\n__bold__ and _it_\n\n1. a\n\n2. b\n\nend', '* one\n* two\n\nsnake\\_case -DCMAKE\\_BUILD\\_TYPE\n\n\n__bold__ and _it_\n\n1. a\n\n2. b\n\nend!'],
  ['text\n\n  ```\n  make test\n  ```\n\nend', 'text\n\n  ```\n  make test\n  ```\n\nend!'],
  ['see https://github.com/acme/my_repo\n\nend', 'see https://github.com/acme/my_repo\n\nend!'],
  ['&nbsp;\n\n- &nbsp;\n- x\n\nend', '&nbsp;\n\n- &nbsp;\n- x\n\nend!'],
  // The block edited keeps what needs no escape: a log of one paragraph, identifiers.
  ['api[1000] req_id=7 GET /v1/items\napi[1001] req_id=8 -DCMAKE_BUILD_TYPE=Release', 'api[1000] req_id=7 GET /v1/items\napi[1001] req_id=8 -DCMAKE_BUILD_TYPE=Release!'],
];

describe('a note stored as typed', () => {
  it.each(STORED)('keeps every character after an edit: %j', (markdown, expected) => {
    const editor = open(markdown);
    expect(() => editor.state.doc.check()).not.toThrow();
    expect(typeAtEnd(editor)).toBe(expected);
  });

  it.each(STORED)('writes %j back as it was read when nothing is changed', (markdown) => {
    expect(open(markdown).getMarkdown().trimEnd()).toBe(markdown);
  });
});

// Text typed at the end of a note: a mark character is escaped only where the reader would take it for markup,
// so a log or an identifier is saved as typed, and what is saved reads back as the text typed.
const ESCAPES: ReadonlyArray<[string, string, string]> = [
  ['a line of a log', 'api[1000] req_id=7', 'api[1000] req_id=7'],
  ['lines of a log', 'api[1000] req_id=7\napi[1001] req_id=8', 'api[1000] req_id=7\napi[1001] req_id=8'],
  ['identifiers', 'snake_case -DCMAKE_BUILD_TYPE=Release a_b_c __init__x', 'snake_case -DCMAKE_BUILD_TYPE=Release a_b_c \\_\\_init__x'],
  ['underscores at the edges of words', '_lead and trail_', '\\_lead and trail\\_'],
  ['a link typed as text', 'see [x](y) now', 'see [x\\](y) now'],
  ['a link definition typed at a line start', '[x]: y', '\\[x\\]: y'],
  ['a task box typed at the start of a paragraph', '[ ] todo', '\\[ ] todo'],
  ['brackets in a note holding a link definition', '[x]: https://example.com\n\nsee [x] now', '[x]: https://example.com\n\nsee \\[x\\] now'],
  ['stars and tildes between letters', '2*3*4 and a~b~c', '2\\*3\\*4 and a\\~b\\~c'],
  ['a star and a tilde between blanks', 'a * b ~ c', 'a * b ~ c'],
];

describe('text typed into a note', () => {
  it.each(ESCAPES)('is written with only the escapes it needs: %s', (_name, typed, saved) => {
    // What stands before a blank line is stored, what follows it is typed, a line end being a soft break.
    const cut = typed.lastIndexOf('\n\n');
    const lines = text(typed.slice(cut < 0 ? 0 : cut + 2));
    const editor = open(cut < 0 ? '' : typed.slice(0, cut));
    if (cut < 0) editor.commands.setContent(doc(paragraph(lines)));
    else editor.commands.insertContentAt(editor.state.doc.content.size, paragraph(lines));
    const written = editor.getMarkdown().trimEnd();
    expect(written).toBe(saved);
    const reopened = open(written);
    expect(reopened.getJSON()).toEqual(editor.getJSON());
    expect(reopened.getMarkdown().trimEnd()).toBe(written);
  });
});

// The blank lines between an edited block and its untouched neighbour stay as read: a bullet list and a checklist
// apart by a blank line are one loose list in Markdown, and joined tight they would change it. [text, block edited
// at its end, saved]
const GAPS: ReadonlyArray<[string, number, string]> = [
  ['- a\n\n- [ ] b', 1, '- a\n\n- [ ] b!'],
  ['- a\n\n- [ ] b', 0, '- a!\n\n- [ ] b'],
  ['- [ ] a\n\n- b', 1, '- [ ] a\n\n- b!'],
  ['- a\n- b\n\n- [ ] c\n- [ ] d\n\n- e', 1, '- a\n- b\n\n- [ ] c\n- [ ] d!\n\n- e'],
  ['- a\n- [ ] b', 1, '- a\n- [ ] b!'],
  ['* a\n\n- [ ] b', 1, '* a\n\n- [ ] b!'],
  ['1. a\n\n\n- [ ] b', 0, '1. a!\n\n\n- [ ] b'],
  ['# Plan\n\n\n- [ ] b\n\n\n\ntext', 1, '# Plan\n\n\n- [ ] b!\n\n\n\ntext'],
];

describe('an edit beside an untouched block', () => {
  it.each(GAPS)('keeps the gap read between them: %j, block %i', (markdown, index, saved) => {
    const editor = open(markdown);
    let end = 0;
    editor.state.doc.forEach((node, offset, i) => { if (i === index) end = offset + node.nodeSize - 1; });
    editor.commands.insertContentAt(Selection.near(editor.state.doc.resolve(end), -1).from, '!');
    const written = editor.getMarkdown().trimEnd();
    expect(written).toBe(saved);
    expect(open(written).getMarkdown().trimEnd()).toBe(written);
  });
});

// Both blocks beside a gap edited: the gap stays as read too. [text, saved with a letter typed at the end of each
// block]
const BOTH_EDITED: ReadonlyArray<[string, string]> = [
  ['- a\n\n- [ ] b', '- a!\n\n- [ ] b!'],
  ['- [ ] a\n\n- b\n\n- [ ] c', '- [ ] a!\n\n- b!\n\n- [ ] c!'],
  ['* a\n\n- [ ] b', '- a!\n\n- [ ] b!'],
  ['# Plan\n\n\n- [ ] b\n\n\n\ntext', '# Plan!\n\n\n- [ ] b!\n\n\n\ntext!'],
  ['- a\n- [ ] b', '- a!\n- [ ] b!'],
];

describe('two edited blocks', () => {
  it.each(BOTH_EDITED)('keep the gap read between them: %j', (markdown, saved) => {
    const editor = open(markdown);
    const ends: number[] = [];
    editor.state.doc.forEach((node, offset) => ends.push(offset + node.nodeSize - 1));
    for (const end of ends.reverse()) {
      editor.commands.insertContentAt(Selection.near(editor.state.doc.resolve(end), -1).from, '!');
    }
    const written = editor.getMarkdown().trimEnd();
    expect(written).toBe(saved);
    expect(open(written).getMarkdown().trimEnd()).toBe(written);
  });
});

// An empty line inside a quote or an item, "&nbsp;" as stored: an edit elsewhere in that quote or item keeps it.
const EMPTY_LINES: ReadonlyArray<[string, string]> = [
  ['> x\n>\n> &nbsp;', '> !x\n>\n> &nbsp;'],
  ['- x\n\n  &nbsp;', '- !x\n\n  &nbsp;'],
  ['- [ ] x\n\n  &nbsp;', '- [ ] !x\n\n  &nbsp;'],
  ['1. x\n\n   &nbsp;\n\n   y', '1. !x\n\n   &nbsp;\n\n   y'],
  ['> - x\n>\n>   &nbsp;', '> - !x\n>\n>   &nbsp;'],
];

describe('an empty line inside a quote or an item', () => {
  it.each(EMPTY_LINES)('is kept by an edit beside it: %j', (markdown, expected) => {
    const editor = open(markdown);
    editor.commands.insertContentAt(Selection.atStart(editor.state.doc).from, '!');
    const saved = editor.getMarkdown().trimEnd();
    expect(saved).toBe(expected);
    expect(open(saved).getMarkdown().trimEnd()).toBe(saved);
  });
});

// A line holding only no-break spaces looks empty: it is marked, an empty line is not, and the mark follows edits.
describe('a line of no-break spaces', () => {
  it('is marked apart from an empty line, also after edits beside it and in it', () => {
    const editor = open('\u00a0\n\n&nbsp;\n\nx\n\n&#160;&#160;\n\n> \u00a0');
    const marked = () => [...editor.view.dom.querySelectorAll('.note-no-break')].map((line) => line.textContent);
    // The position where the text of the i-th block starts.
    const start = (i: number) => {
      let at = 1;
      for (let b = 0; b < i; b++) at += editor.state.doc.child(b).nodeSize;
      return at;
    };
    const three = ['\u00a0', '\u00a0\u00a0', '\u00a0'];
    expect(marked()).toEqual(three);
    editor.commands.insertContentAt(start(1), 'y');
    expect(marked()).toEqual(three);
    editor.commands.insertContentAt(start(0), 'a');
    expect(marked()).toEqual(three.slice(1));
    editor.commands.deleteRange({ from: start(0), to: start(0) + 1 });
    expect(marked()).toEqual(three);
    editor.commands.insertContentAt({ from: start(2), to: start(2) + 1 }, '\u00a0');
    expect(marked()).toEqual(['\u00a0', '\u00a0', ...three.slice(1)]);
  });
});

// Texts whose blocks the reader used to drop, or read into a document its own schema refuses: every word is still
// there after an edit, and the saved text opens as what was saved.
const DROPPED: ReadonlyArray<[string, string]> = [
  ['text\n\n  ```\n  make test\n  ```', 'text\n\n```\nmake test!\n```'],
  ['- a\n\n    ```\n    code\n    ```', '- a\n  ```\n  code!\n  ```'],
  ['1. a\n\n2. [x] b', '1. a\n2. \\[x] b!'],
  ['- x\n  - [x] leak\n\n    branch fix', '- x\n  - [x] leak\n  \n    branch fix!'],
];

describe('a note with blocks the reader used to drop', () => {
  it.each(DROPPED)('keeps every block of %j after an edit', (markdown, expected) => {
    const editor = open(markdown);
    expect(() => editor.state.doc.check()).not.toThrow();
    const saved = typeAtEnd(editor);
    expect(saved).toBe(expected);
    const reopened = open(saved);
    expect(() => reopened.state.doc.check()).not.toThrow();
    expect(reopened.getMarkdown().trimEnd()).toBe(saved);
  });
});

describe('the blocks of a note', () => {
  it('each take the direction of their own text', () => {
    const editor = open('Rollback: `cmd`\n\n# Plan\n\n- one\n- [ ] two\n\n> quote\n\n```\ncode\n```\n\n<div>raw</div>');
    const blocks = [...editor.view.dom.querySelectorAll('p, h1, li, blockquote, pre, [data-source-block]')];
    expect(blocks.length).toBeGreaterThanOrEqual(8);
    expect(blocks.filter((block) => block.getAttribute('dir') !== 'auto')).toEqual([]);
  });
});

describe('text pasted into a note', () => {
  it.each([
    ['a heading, a list, a fence and a table', '## Steps\r\n\r\n- item\n- [ ] task\n\n```sh\nmake\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |',
      '## Steps\n\n- item\n- [ ] task\n\n```sh\nmake\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |'],
    ['a line of a numbered list', 'see:\n1. one', 'see:\n\n1. one'],
    ['words with no block in them stay as typed', 'make a_b # d\nx > y', 'make a_b # d\nx &gt; y'],
  ])('reads Markdown as its blocks: %s', (_name, pasted, saved) => {
    const editor = open('');
    const paste = new Event('paste', { bubbles: true, cancelable: true });
    const data = { getData: (type: string) => (type === 'text/plain' ? pasted : ''), types: ['text/plain'] };
    Object.defineProperty(paste, 'clipboardData', { value: data });
    editor.view.dom.dispatchEvent(paste);
    expect(() => editor.state.doc.check()).not.toThrow();
    expect(editor.getMarkdown().trimEnd()).toBe(saved);
  });

  // [what, note, where the cursor is (the end when null), pasted, saved]
  const PLAIN = '\u0000';
  const LINES: ReadonlyArray<[string, string, number | null, string, string]> = [
    ['a log of three lines', '', null, '10:00 start\r\n10:01 run\r\n10:02 done\r\n', '10:00 start\n10:01 run\n10:02 done'],
    ['a log with blank lines', '', null, '\n10:00 start\n10:01 run\n\n \n10:02 done\n\n', '10:00 start\n10:01 run\n\n10:02 done'],
    ['a log holding markup at its line starts', '', null, '*** retry 2\n_id_=5 x\n[warn] disk\n#12 done\n  indented',
      '\\*\\*\\* retry 2\n\\_id\\_=5 x\n[warn] disk\n#12 done\n&#32;&#32;indented'],
    ['Markdown pasted as plain text', '', null, `${PLAIN}# build\n* step\n1. one`, '\\# build\n\\* step\n1\\. one'],
    ['a log pasted into the middle of a paragraph', 'before after', 8, 'one\ntwo', 'before one\ntwoafter'],
    ['a log pasted into a code block', '```\nab\n```', 2, 'x\n\n*y', '```\nax\n\n*yb\n```'],
    ['a long log', 'x', null, LOG, `x${LOG.slice(0, -1)}\\]`],
  ];
  it.each(LINES)('keeps the lines of %s', (_what, note, at, pasted, saved) => {
    const editor = open(note);
    editor.commands.setTextSelection(at ?? Selection.atEnd(editor.state.doc).from);
    if (pasted.startsWith(PLAIN)) editor.view.pasteText(pasted.slice(1), new Event('paste') as ClipboardEvent);
    else {
      const paste = new Event('paste', { bubbles: true, cancelable: true });
      Object.defineProperty(paste, 'clipboardData', { value: { getData: (type: string) => (type === 'text/plain' ? pasted : ''), types: ['text/plain'] } });
      editor.view.dom.dispatchEvent(paste);
    }
    expect(() => editor.state.doc.check()).not.toThrow();
    const written = editor.getMarkdown().trimEnd();
    expect(written).toBe(saved);
    const reopened = open(written);
    expect(reopened.getMarkdown().trimEnd()).toBe(written);
    const shown = (e: Editor) => e.getText({ blockSeparator: '\n\n' }).trimEnd();
    expect(shown(reopened)).toBe(shown(editor));
  });
});

// A log of 300 lines, each ending in a bracket, which the writer escapes at the end of a text.
const LOG = Array.from({ length: 300 }, (_, i) => `10:00:${i} INFO api[${1000 + i}] req_id=${i} GET /v1/items?id=${i}]`).join('\n');

// A line end inside a paragraph is a line feed in its text. What the user types beside it is read back from the
// page with the line feed as it was, however much of the text the page hands back.
describe('a soft line break', () => {
  it.each([
    ['a soft\nbreak', 'a soft\nbreak!'],
    ['> one\n> two', '> one\n> two!'],
    ['api[1000] x\napi[1001] y\napi[1002] z', 'api[1000] x\napi[1001] y\napi[1002] z!'],
  ])('stays one as a letter is typed beside it: %j', (markdown, saved) => {
    const editor = open(markdown);
    const texts = [...editor.view.dom.querySelectorAll('p')].map((p) => p.lastChild as Text);
    texts.at(-1)!.data += '!';
    (editor.view as unknown as { domObserver: { flush(): void } }).domObserver.flush();
    expect(editor.getMarkdown().trimEnd()).toBe(saved);
  });

  // [what, note, command run at the start of its last block, saved]
  const COMMANDS: ReadonlyArray<[string, string, (editor: Editor) => boolean, string]> = [
    ['joined to the paragraph before', 'x\n\none\ntwo', (e) => e.commands.joinBackward(), 'xone\ntwo'],
    ['in a paragraph made a code block', 'one\ntwo', (e) => e.commands.toggleCodeBlock(), '```\none\ntwo\n```'],
    ['in a paragraph made a heading', 'one\ntwo', (e) => e.commands.setHeading({ level: 3 }), '### one<br>two'],
    ['in a long log made a code block', LOG, (e) => e.commands.toggleCodeBlock(), `\`\`\`\n${LOG}\n\`\`\``],
    ['in a long log made a heading', LOG, (e) => e.commands.setHeading({ level: 3 }), `### ${LOG.replace(/\]$/gm, '\\]').replace(/\n/g, '<br>')}`],
    ['in a long log joined to the paragraph before', `x\n\n${LOG}`, (e) => e.commands.joinBackward(), `x${LOG.slice(0, -1)}\\]`],
  ];
  it.each(COMMANDS)('keeps its line when %s', (_what, markdown, command, saved) => {
    const editor = open(markdown);
    editor.commands.setTextSelection(editor.state.doc.content.size - editor.state.doc.lastChild!.nodeSize + 1);
    expect(command(editor)).toBe(true);
    const written = editor.getMarkdown().trimEnd();
    expect(written).toBe(saved);
    expect(open(written).getMarkdown().trimEnd()).toBe(written);
  });

  it('is written as the line feed it is in a long log, however the editor holds the log', () => {
    const editor = open(LOG);
    expect(editor.state.doc.firstChild!.childCount).toBeGreaterThan(1);
    const saved = typeAtEnd(editor);
    expect(saved).toBe(`${LOG}!`);
    expect(open(saved).getMarkdown().trimEnd()).toBe(saved);
  });

  it('is kept by a copy and paste in the editor, where HTML from elsewhere is read as a page shows it', () => {
    const pasted = (html: string) => {
      const into = open('');
      into.view.pasteHTML(html, new Event('paste') as ClipboardEvent);
      return into.getMarkdown().trimEnd();
    };
    const from = open('a soft\nbreak');
    const { dom } = from.view.serializeForClipboard(from.state.doc.slice(0, from.state.doc.content.size));
    expect(pasted(dom.innerHTML)).toBe('a soft\nbreak');
    expect(pasted('<p>laid out\n   in its source</p><ul><li>an item\n  of it</li></ul>')).toBe('laid out in its source\n\n- an item of it');
  });
});

// Each stretch of a long text is drawn as a box of its own, which follows the edits made in and around it.
describe('the stretches of a long text', () => {
  const shown = (node: Node) => [...node.childNodes].map((n) => (n.nodeName === 'BR' ? '\n' : n.textContent)).join('');
  it.each([
    ['opened', () => true],
    ['with a letter typed inside one', (e: Editor) => e.commands.insertContentAt(3000, 'Z')],
    ['with the line end between two deleted', (e: Editor) => e.commands.deleteRange({ from: 2000, to: 2200 })],
    ['split in two', (e: Editor) => e.chain().setTextSelection(5000).splitBlock().run()],
    ['with a short paragraph joined to it', (e: Editor) => e.chain().setTextSelection(2).joinForward().run()],
  ])('cover its text, one box to each stretch, %s', (_what, edit) => {
    const editor = open(`x\n\n${LOG}`);
    expect(edit(editor)).toBe(true);
    const long = [...editor.view.dom.querySelectorAll('p')].filter((p) => p.querySelector('br.note-soft-break'));
    expect(long.length).toBeGreaterThan(0);
    for (const paragraph of long) {
      const boxes = [...paragraph.querySelectorAll('.note-stretch')];
      expect(boxes.length).toBe(paragraph.querySelectorAll('br.note-soft-break').length + 1);
      expect(boxes.map((box) => box.textContent).join('\n')).toBe(shown(paragraph));
    }
  });

  // The page lays out a stretch only near the screen, and would move a cursor put in one not laid out; the two
  // before it fill the view above the cursor, and would move it out of view as they are laid out.
  it('lay out the one holding the cursor and the two before it, wherever it moves', () => {
    const editor = open(LOG);
    const here = () => [...editor.view.dom.querySelectorAll('.note-stretch-here')].map((box) => box.textContent);
    const stretches = () => [...editor.view.dom.querySelectorAll('.note-stretch')].map((box) => box.textContent);
    const stretchOf = (text: string) => stretches().findIndex((t) => t!.includes(text));
    editor.commands.setTextSelection(Selection.atEnd(editor.state.doc).from);
    expect(stretchOf('id=299]')).toBeGreaterThan(2);
    expect(here()).toEqual(stretches().slice(stretchOf('id=299]') - 2, stretchOf('id=299]') + 1));
    editor.commands.setTextSelection(3);
    expect(here()).toEqual(stretches().slice(0, 1));
    expect(here()[0]).toContain('id=0 ');
  });
});
