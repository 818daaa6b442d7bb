import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import MarkdownIt from 'markdown-it';
import { Marked } from 'marked';
import type { Editor, JSONContent } from '@tiptap/core';
import { Selection } from '@tiptap/pm/state';
import { noteEditors } from '../test/noteEditors';

const HASH = 'c3'.repeat(32);

// Pieces of the notes developers write: commands, paths, words that look like HTML, entities, links of every
// form, code with blanks and backticks, emphasis.
const piece = fc.constantFrom(
  'make build JOBS=4', 'git commit -m "fix: race"', 'snake_case_name', '$HOME/.config', '/usr/local/bin',
  'C:\\Users\\dev', '100%', '#tag', 'a < b', 'x > y', 'Tom & Jerry', 'foo*bar', '2*3*4', 'a_b_c', 'v1.2.3',
  'Ticket <JIRA-123>', 'the <script> loader', '<br>', '<!-- todo -->', '<kbd>Ctrl</kbd>', '&copy; 2024', '&mdash;',
  '&amp;', '&lt;tag&gt;', '&#169;', '&#x1F600;', '&nbsp;x', '&notanentity', '[the docs](https://example.com/a_b)',
  '[site](<https://example.com/x y> "Site title")', '<https://status.example.com>', '<ops@example.com>',
  'https://example.com/path?q=1', '`make all`', '` padded `', '**bold**', '*italic*', '~~gone~~',
  '**see `make` now**', '``` a ` b `` c ```', 'https://github.com/acme/my_repo', 'www.example.com/a~b', `![](blimg:${HASH})`, '![alt](/pic "title")', 'C++', 'i++', 'ü ñ 漢字', '[ref]', '\\*not\\*',
);
const line = fc.array(piece, { minLength: 1, maxLength: 4 }).map((parts) => parts.join(' '));
const lines = fc.array(line, { minLength: 1, maxLength: 2 }).map((ls) => ls.join('\n'));
// A nested item that opens with a block of HTML is read as an empty item holding that block, which the editor
// writes with an empty paragraph before it.
const nestedLine = line.filter((l) => !l.startsWith('<'));
const word = fc.constantFrom('deploy', 'Release #', 'Checklist ##', 'notes', 'v2 plan', 'foo \\###', 'ops');

const items = (marker: (i: number) => string, text: fc.Arbitrary<string>) =>
  fc
    .array(fc.tuple(text, fc.option(nestedLine, { nil: undefined })), { minLength: 1, maxLength: 3 })
    .map((list) =>
      list
        .map(([t, nested], i) => {
          const head = `${marker(i)}${t}`.trimEnd();
          return nested === undefined ? head : `${head}\n${' '.repeat(marker(i).replace(/\[[ x]\] $/, '').length)}- ${nested}`;
        })
        .join('\n'),
    );
const itemText = fc.oneof({ weight: 5, arbitrary: line }, { weight: 1, arbitrary: fc.constant('') });
const fence = fc
  .tuple(fc.constantFrom('', 'sh', 'ts'), fc.array(fc.constantFrom('make test', '```', '````', '  indented()', 'x = `y`', '<div>'), { minLength: 0, maxLength: 3 }))
  .map(([lang, body]) => {
    const longest = Math.max(2, ...body.map((l) => (l.match(/`+/g) ?? []).reduce((m, r) => Math.max(m, r.length), 0)));
    const mark = '`'.repeat(longest + 1);
    return [mark + lang, ...body, mark].join('\n');
  });

// Every block the editor offers, and the blocks it has no node for.
const block = fc.oneof(
  lines,
  fc.tuple(fc.integer({ min: 1, max: 6 }), fc.oneof(word, line)).map(([level, t]) => `${'#'.repeat(level)} ${t}`),
  items(() => '- ', itemText),
  fc.tuple(fc.constantFrom(0, 1, 3), fc.constantFrom('.', ')')).chain(([start, mark]) => items((i) => `${start + i}${mark} `, itemText)),
  items(() => '- [ ] ', line),
  items(() => '- [x] ', line),
  lines.map((t) => `> ${t.replace(/\n/g, '\n> ')}`),
  fence,
  fc.constantFrom('---', '***', '    indented code\n    more'),
  fc.constantFrom('| a | b |\n|---|---|\n| 1 | 2 |', '| cmd | note |\n| :-- | --: |\n| `ls` | *list* |'),
  fc.constantFrom('<details>\n<summary>Logs</summary>\n\nsee above\n</details>', '<!-- rotate the key\nevery month -->', '<div align="center">\n*kept*\n</div>'),
  fc.constantFrom('[docs]: https://example.com/docs "The docs"\n\nsee [docs] and [docs][]'),
);
// Two lists in a row would be one list to the reader (a loose one, which the editor does not keep), and an
// indented block after a list would belong to its last item, so a line of text stands between them.
const LIST = /^(?:[-*+]|\d+[.)])(?:\s|$)/;
const joins = (before: string, after: string) => LIST.test(before) && (LIST.test(after) || /^\s/.test(after));
const note = fc
  .array(block, { minLength: 1, maxLength: 5 })
  .map((blocks) => blocks.map((b, i) => (i > 0 && joins(blocks[i - 1], b) ? `then\n\n${b}` : b)).join('\n\n'));

// The editor's reader links bare web and mail addresses, and takes every character of an address as written; the
// check links them too, so an escape the writer puts inside an address shows as a difference.
const checker = new MarkdownIt({ html: true, linkify: true });
checker.linkify.set({ fuzzyLink: false });
const render = (markdown: string) => checker.render(markdown);

// The characters that carry the text: letters, digits and everything outside ASCII, leaving out markup and the
// numbers of list markers, which the writer counts afresh.
const MARKER = /^[ \t>]*(?:[-*+]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]+)?/gm;
const textOf = (markdown: string) => [...markdown.replace(MARKER, '')].filter((c) => /[\p{L}\p{N}]|[^\x00-\x7f]/u.test(c));
function holdsInOrder(whole: string[], part: string[]): boolean {
  let at = 0;
  for (const c of whole) if (c === part[at]) at += 1;
  return at === part.length;
}

const { open, closeAll } = noteEditors();
const EDIT = 'Edited';

describe('a note opened, edited at the end and saved', () => {
  // The saved text must render as the text typed with the edit added, keep every character of it in order, and
  // open into a valid document that saves as the same text again. A fixed seed keeps a failure reproducible,
  // shrunk to its smallest note.
  it('keeps the structure and every character of what it opened', async () => {
    await fc.assert(
      fc.asyncProperty(note, async (markdown) => {
        // Each run gives the test runner's worker its turn, which a run of minutes would otherwise starve.
        await new Promise((resolve) => setTimeout(resolve, 0));
        closeAll();
        const editor = open(markdown);
        editor.state.doc.check();
        editor.commands.insertContentAt(editor.state.doc.content.size, { type: 'paragraph', content: [{ type: 'text', text: EDIT }] });
        const saved = editor.getMarkdown().trimEnd();
        const expected = `${markdown}\n\n${EDIT}`;
        expect(render(saved)).toBe(render(expected));
        expect(holdsInOrder(textOf(saved), textOf(expected))).toBe(true);
        const reopened = open(saved);
        reopened.state.doc.check();
        expect(reopened.getMarkdown().trimEnd()).toBe(saved);
      }),
      { seed: 20261216, numRuns: 3000 },
    );
  }, 600_000);
});

// Notes made through the editor's own commands: text typed with marks toggled around it, next to CJK and ASCII
// punctuation, addresses holding the characters that mark emphasis, soft breaks, "&nbsp;" typed and private-use
// characters. Each is saved, opened again, one block is edited and it is saved once more: the other blocks keep
// every byte of the first save, the edited one reads back as edited, and a save of what was saved equals it.
const typedText = fc.constantFrom(
  'これは', '「重要」', 'です。', '警告：', '不要删除', 'Note:', 'read', '(see)', 'a,', '"quoted"', 'x',
  'https://github.com/acme/my_repo', 'https://example.com/a*b~c[1]', 'www.example.com/x_y', 'snake_case',
  '&nbsp;', '\u00a0', '\uE000', '\uE001', 'a ` b `` c', '\tlead', '- dash', '1. one', '# hash', '\n',
);
// Text that holds the characters of markup where they mark nothing, and where they would.
const markupText = fc.constantFrom(
  'api[1000] req_id=7', '-DCMAKE_BUILD_TYPE', 'a_b_c', '_lead', 'trail_', '[x](y)', '[x]: y', '[ ] box', '2*3*4',
  'a~b~c', ' * ', ' ~ ', '](', '[', ']', '_', '*', '~', 'x', 'これは', '「重要」', '(see)', '\n',
);
// Web addresses and mail addresses, holding the characters that mark emphasis, with text and punctuation to stand
// right beside them, in ASCII and CJK: marks open and close on both sides of an address, and several together.
const besideText = fc.constantFrom(
  'https://example.com/a_b', 'https://x.org/path', 'www.example.com/x_y', 'https://example.com/a*b~c[1]',
  'HTTPS://X.ORG', 'ftp://files.example.com/', 'ops@example.com', 'see', 'a', 'c', 'x_', '.', '.a', ')', '。',
  '「重要」', 'です', 'これは', '警告：', ' now', 'a ', '(x)', 'Note:', '\n',
);
const typedRunOf = (text: fc.Arbitrary<string>, marks: string[]) => fc.tuple(text, fc.subarray(marks, { maxLength: Math.min(2, marks.length) }));
// A line end comes from the text as read, between two pieces of a line, never at a block's edge or twice in a row.
const betweenPieces = (runs: [string, string[]][]) => {
  const single = runs.filter(([t], i) => t !== '\n' || runs[i - 1]?.[0] !== '\n');
  while (single[0]?.[0] === '\n') single.shift();
  while (single.at(-1)?.[0] === '\n') single.pop();
  return single;
};
const typedBlockOf = (text: fc.Arbitrary<string>, marks: string[]) => fc.tuple(
  fc.constantFrom('paragraph', 'heading', 'bulletList', 'taskList', 'blockquote'),
  fc.array(typedRunOf(text, marks), { minLength: 1, maxLength: 5 }).map(betweenPieces).filter((runs) => runs.length > 0),
);

// Two lists in a row are one list in Markdown, as in the first generator.
const LISTS = new Set(['bulletList', 'taskList']);
const typedNoteOf = (text: fc.Arbitrary<string>, marks = ['bold', 'italic', 'strike', 'underline', 'code']) =>
  fc.array(typedBlockOf(text, marks), { minLength: 2, maxLength: 5 })
  .filter((blocks) => blocks.every(([kind], i) => i === 0 || !LISTS.has(kind) || !LISTS.has(blocks[i - 1][0])));

type Run = [string, string[]];
function typeBlock(editor: Editor, [kind, runs]: [string, Run[]]) {
  const at = editor.state.doc.content.size;
  editor.chain().insertContentAt(at, { type: 'paragraph' }).setTextSelection(at + 1).run();
  if (kind === 'heading') editor.commands.setHeading({ level: 2 });
  if (kind === 'bulletList') editor.commands.toggleBulletList();
  if (kind === 'taskList') editor.commands.toggleTaskList();
  if (kind === 'blockquote') editor.commands.toggleBlockquote();
  for (const [typed, marks] of runs) {
    // Inline code takes no other mark in the editor's own toolbar logic; a soft break is a line feed in a
    // paragraph's text, where other blocks take a hard break.
    const kept = marks.includes('code') ? ['code'] : marks;
    kept.forEach((mark) => editor.commands.setMark(mark));
    if (typed === '\n' && kind !== 'paragraph') editor.commands.insertContent({ type: 'hardBreak' });
    else editor.commands.insertContent({ type: 'text', text: typed, marks: kept.map((type) => ({ type })) });
    kept.forEach((mark) => editor.commands.unsetMark(mark));
  }
}

// The blocks of a document, less the empty paragraph the editor keeps after a closing list, quote or code.
const blocksOf = (editor: Editor) => {
  const content = [...(editor.getJSON().content ?? [])];
  while (content.length > 0 && content.at(-1)!.type === 'paragraph' && !content.at(-1)!.content) content.pop();
  return content;
};
// The nodes of a document, its text and the marks of each character, less its blanks: the writer moves blanks out
// of a mark, and the reader drops them at a paragraph's edges, and the empty lines the editor keeps around a list.
// Markup read from text typed shows as characters gone, marks lost or nodes of another kind.
const marksOf = (node: JSONContent) => (node.marks ?? []).map((mark) => mark.type).sort().join('+');
const shapeOf = (node: JSONContent): string => {
  if (node.type !== 'text') return `<${node.type}>${(node.content ?? []).map(shapeOf).join('')}</${node.type}>`;
  const marks = marksOf(node);
  return marks === '' ? node.text ?? '' : (node.text ?? '').replace(/\S/gu, (c) => `${c}{${marks}}`);
};
const outline = (editor: Editor) =>
  blocksOf(editor).map(shapeOf).join('').replace(/\s/g, '').replaceAll('<paragraph></paragraph>', '');
const topBlocks = (markdown: string) => new Marked().lexer(markdown).filter((t) => t.type !== 'space').map((t) => t.raw.trimEnd());

async function typedNoteHolds<B>(blocks: B[], pick: number, asTyped = false, type = typeBlock as (editor: Editor, block: B) => void) {
  await new Promise((resolve) => setTimeout(resolve, 0));
  closeAll();
  const typed = open('');
  typed.commands.clearContent();
  blocks.forEach((block) => type(typed, block));
  typed.state.doc.check();
  const first = typed.getMarkdown().trimEnd();
  const reopened = open(first);
  reopened.state.doc.check();
  expect(reopened.getMarkdown().trimEnd()).toBe(first);
  if (asTyped) expect(outline(reopened)).toBe(outline(typed));
  expect(render(reopened.getMarkdown())).toBe(render(first));
  // One top-level block gets a letter at its end.
  const index = pick % reopened.state.doc.childCount;
  let end = 0;
  reopened.state.doc.forEach((node, offset, i) => { if (i === index) end = offset + node.nodeSize - 1; });
  const $end = reopened.state.doc.resolve(end);
  const target = Selection.near($end, -1).from;
  reopened.commands.insertContentAt(target, EDIT);
  const second = reopened.getMarkdown().trimEnd();
  const before = topBlocks(first);
  const after = topBlocks(second);
  const untouched = before.filter((block) => after.includes(block));
  expect(untouched.length).toBeGreaterThanOrEqual(before.length - 1);
  const again = open(second);
  again.state.doc.check();
  expect(blocksOf(again)).toEqual(blocksOf(reopened));
  expect(again.getMarkdown().trimEnd()).toBe(second);
  return { typed, first };
}

describe('a note typed in the editor, saved, opened and edited', () => {
  it('keeps the bytes of the blocks the edit did not touch, and saves the same twice', async () => {
    await fc.assert(fc.asyncProperty(typedNoteOf(typedText), fc.nat(), async (blocks, pick) => { await typedNoteHolds(blocks, pick); }), { seed: 20261217, numRuns: 400 });
  }, 600_000);

  // Where the writer leaves an escape out, what was typed must still read back as typed, beside every mark.
  it('keeps them too in text holding the characters of markup, and reads back what was typed', async () => {
    const holds = async (blocks: [string, Run[]][], pick: number) => { await typedNoteHolds(blocks, pick, true); };
    await fc.assert(fc.asyncProperty(typedNoteOf(markupText), fc.nat(), holds), { seed: 20261218, numRuns: 300 });
  }, 600_000);

  // Marks of each run typed overlap, nest or meet at an edge as they fall.
  it('reads back text beside web addresses and marks ending together as typed, marks too', async () => {
    const holds = async (blocks: [string, Run[]][], pick: number) => { await typedNoteHolds(blocks, pick, true); };
    await fc.assert(fc.asyncProperty(typedNoteOf(besideText), fc.nat(), holds), { seed: 20261219, numRuns: 400 });
  }, 600_000);
});

// Text typed plain, then marked the way a user does it, a selection at a time (Ctrl+B, Ctrl+I, ...): marks that
// overlap, lie one inside the other with any extents or meet at an edge, beside letters and punctuation of ASCII
// and CJK, web addresses and the characters of markup.
const selectedText = fc.constantFrom(
  'a', 'b c', 'word', 'x_y', 'これは', '「重要」', 'です。', '警告：', 'Note:', '(see)', '"q"', '.', ',', '*', '_', '~',
  '`', 'snake_case', 'https://x.org/a_b', 'www.example.com/x', '[x]', '&', '<u>', '1.', '漢字',
);
const MARKS = ['bold', 'italic', 'strike', 'underline', 'code'];
type Selected = [string, string, [string, number, number][]];
const selectedBlock: fc.Arbitrary<Selected> = fc.tuple(
  fc.constantFrom('paragraph', 'heading', 'bulletList', 'blockquote'),
  fc.array(fc.tuple(fc.constantFrom('', '', ' '), selectedText), { minLength: 1, maxLength: 5 })
    .map((pieces) => pieces.map(([gap, t], i) => (i === 0 ? t : gap + t)).join(''))
    // The checker links an address on through the references the writer makes of "<" and "&" after it.
    .filter((text) => !/(?:https?:\/\/|www\.)\S*[<&]/.test(text)),
  fc.array(fc.tuple(fc.constantFrom(...MARKS), fc.nat(), fc.nat()), { minLength: 1, maxLength: 4 }),
);
function typeSelected(editor: Editor, [kind, text, selections]: Selected) {
  typeBlock(editor, [kind, [[text, []]]]);
  const end = editor.state.selection.from;
  const start = end - text.length;
  for (const [mark, a, b] of selections) {
    const [from, to] = [a % (text.length + 1), b % (text.length + 1)].sort((x, y) => x - y);
    if (from < to) editor.chain().setTextSelection({ from: start + from, to: start + to }).toggleMark(mark).run();
  }
}

// Every character other than a blank with its marks, in order, from the editor and from HTML rendered.
const charsOf = (node: JSONContent): string =>
  node.type === 'text' ? shapeOf(node).replace(/\s/g, '') : (node.content ?? []).map(charsOf).join('');
const markedChars = (editor: Editor) => blocksOf(editor).map(charsOf).join('');
const TAGS: Readonly<Record<string, string>> = { STRONG: 'bold', EM: 'italic', S: 'strike', DEL: 'strike', U: 'underline', CODE: 'code' };
function renderedChars(html: string): string {
  const chars: string[] = [];
  const walk = (node: Node, marks: string[]) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const on = [...new Set(marks)].sort().join('+');
      chars.push((node.textContent ?? '').replace(/\s/g, '').replace(/./gsu, (c) => (on === '' ? c : `${c}{${on}}`)));
    }
    const tag = TAGS[(node as Element).tagName ?? ''];
    node.childNodes.forEach((child) => walk(child, tag ? [...marks, tag] : marks));
  };
  walk(new DOMParser().parseFromString(html, 'text/html').body, []);
  return chars.join('');
}

describe('a note typed plain and marked a selection at a time', () => {
  // The editor's reader and the checking renderer both read each character back with the marks it was given.
  it('reads back every character with its marks, keeps the untouched blocks and saves the same twice', async () => {
    const blocks = fc.array(selectedBlock, { minLength: 1, maxLength: 3 })
      .filter((note) => note.every(([kind], i) => i === 0 || kind !== 'bulletList' || note[i - 1][0] !== 'bulletList'));
    await fc.assert(fc.asyncProperty(blocks, fc.nat(), async (note, pick) => {
      const { typed, first } = await typedNoteHolds(note, pick, true, typeSelected);
      expect(renderedChars(render(first))).toBe(markedChars(typed));
    }), { seed: 20261220, numRuns: 600 });
  }, 600_000);
});

// Bullet lists and checklists one after another, each tight, apart by gaps of one line end or more: one list to
// the reader, several to the editor. A letter typed at the end of one of them changes nothing else.
const listWord = fc.stringMatching(/^[a-z]{1,6}$/);
const gap = fc.constantFrom('\n', '\n\n', '\n\n\n');
const lists = fc.tuple(fc.boolean(), fc.array(fc.tuple(fc.array(listWord, { minLength: 1, maxLength: 3 }), gap), { minLength: 2, maxLength: 4 }));

describe('lists in a row, one of them edited', () => {
  it('keep the gaps between them and every other byte', () => {
    fc.assert(
      fc.property(lists, fc.nat(), ([taskFirst, parts], pick) => {
        closeAll();
        // Neighbours alternate in kind, or the editor holds them as one list.
        const texts = parts.map(([words], i) => words.map((w) => `- ${(i % 2 === 0) === taskFirst ? '[ ] ' : ''}${w}`).join('\n'));
        const join = (all: string[]) => all.map((t, i) => (i === 0 ? '' : parts[i - 1][1]) + t).join('');
        const markdown = join(texts);
        const editor = open(markdown);
        const index = pick % parts.length;
        let end = 0;
        editor.state.doc.forEach((node, offset, i) => { if (i === index) end = offset + node.nodeSize - 1; });
        editor.commands.insertContentAt(Selection.near(editor.state.doc.resolve(end), -1).from, 'Z');
        expect(editor.getMarkdown().trimEnd()).toBe(join(texts.map((t, i) => (i === index ? `${t}Z` : t))));
      }),
      { seed: 20261218, numRuns: 200 },
    );
  }, 60_000);
});

// A long code block among other blocks, such as a log a developer keeps in a note, typed into anywhere in its code:
// a letter or a line end, at a line end, on a blank line, beside a line of backticks, at the edge of the stretches
// the editor holds it in. The note is saved with what was typed and every other byte as it was, the line ends of a
// note written with CRLF as line feeds.
const codeLine = fc.constantFrom(
  '2026-12-17T10:00:00.000Z INFO  api[1000] req_id=0a1b2c GET /v1/items?id=1 200 3ms', 'ERROR worker: job 42 failed',
  '', '', '  indented()', '\tat Main.run(Main.java:12)', '```', '````', '~~~', 'x = `y`', '<div>', '# not a heading',
  '- not a list', '\\*', 'ü ñ 漢字', 'a'.repeat(300),
);
const longFence = fc
  .tuple(fc.constantFrom('', 'text', 'sh', 'ts title="log.ts"'), fc.array(codeLine, { minLength: 100, maxLength: 220 }))
  .map(([info, lines]) => {
    const code = lines.join('\n');
    const longest = Math.max(2, ...(code.match(/`+/g) ?? []).map((run) => run.length));
    return { info, code, fence: '`'.repeat(longest + 1) };
  });
// Where in the code, as a count of characters, and whether at the line end found from there.
const inCode = fc.tuple(fc.nat(), fc.boolean());

describe('a note holding a long code block, typed into inside its code', () => {
  it('keeps what was typed and every other byte', () => {
    fc.assert(
      fc.property(fc.array(block, { maxLength: 3 }), fc.nat(), longFence, inCode, fc.constantFrom('Z', '\n', 'Z\n'), fc.boolean(),
        (others, place, { info, code, fence }, [pick, atLineEnd], typed, crlf) => {
          closeAll();
          const at = place % (others.length + 1);
          const note = (body: string) => {
            const blocks = [...others.slice(0, at), `${fence}${info}\n${body}\n${fence}`, ...others.slice(at)];
            return blocks.map((b, i) => (i > 0 && joins(blocks[i - 1], b) ? `then\n\n${b}` : b)).join('\n\n');
          };
          const lineEnd = code.indexOf('\n', pick % code.length);
          const offset = atLineEnd && lineEnd >= 0 ? lineEnd : pick % (code.length + 1);
          const editor = open(crlf ? note(code).replace(/\n/g, '\r\n') : note(code));
          let start = -1;
          editor.state.doc.descendants((node, pos) => {
            if (node.type.name === 'codeBlock' && node.content.size === code.length) start = pos + 1;
            return start < 0;
          });
          editor.commands.insertContentAt(start + offset, typed);
          const saved = editor.getMarkdown().trimEnd();
          expect(saved).toBe(note(`${code.slice(0, offset)}${typed}${code.slice(offset)}`).trimEnd());
          expect(open(saved).getMarkdown().trimEnd()).toBe(saved);
        }),
      { seed: 20261218, numRuns: 300 },
    );
  }, 120_000);
});
