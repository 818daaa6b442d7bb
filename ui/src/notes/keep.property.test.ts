import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { HtmlRenderer, Parser } from 'commonmark';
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
  '**see `make` now**', `![](blimg:${HASH})`, '![alt](/pic "title")', 'C++', 'i++', 'ü ñ 漢字', '[ref]', '\\*not\\*',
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

const reader = new Parser();
const writer = new HtmlRenderer();
const render = (markdown: string) => writer.render(reader.parse(markdown));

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
