import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { Editor, type Extensions } from '@tiptap/core';
import { TaskList } from '@tiptap/extension-list';
import { noteEditors } from '../test/noteEditors';
import { noteExtensions } from './extensions';
import { Lexer, Tokenizer } from 'marked';
import { noteMarked } from './source';

const HASH = 'ab'.repeat(32);

// Words of letters, digits and some punctuation, so a line can open like a list ("a. b", "1) x") or an underline.
const word = fc.stringMatching(/^[a-z0-9=+-][a-z0-9=,:.)-]{0,7}$/);
const words = fc.array(word, { minLength: 0, maxLength: 4 }).map((w) => w.join(' '));
const filled = fc
  .tuple(word, fc.constantFrom('', '**b**', '*i*', '~~s~~', '`c`', `![](blimg:${HASH})`), words)
  .map((parts) => parts.filter((p) => p !== '').join(' '));
// Often empty: an item or heading the user has not typed into yet is where the readers went wrong.
const inline = fc.oneof(fc.constant(''), filled);

// One block in each form the editor writes: an empty item, task or heading is saved as its bare marker.
const itemLines = (marker: (i: number) => string, text = inline) =>
  fc
    .array(fc.tuple(text, fc.option(inline, { nil: undefined })), { minLength: 1, maxLength: 3 })
    .map((items) =>
      items
        .map(([text, nested], i) => `${marker(i)}${text}` + (nested === undefined ? '' : `\n  - ${nested}`))
        .join('\n'),
    );
const block = fc.oneof(
  inline,
  fc.tuple(fc.integer({ min: 1, max: 3 }), inline).map(([level, text]) => `${'#'.repeat(level)} ${text}`),
  itemLines(() => '- '),
  itemLines((i) => `${i + 1}. `),
  itemLines(() => '- [ ] '),
  itemLines(() => '- [x] '),
  inline.map((text) => `> ${text}`),
  fc.tuple(fc.constantFrom('', 'ts', 'sh'), words).map(([lang, text]) => '```' + lang + '\n' + text + '\n```'),
  fc.constant('---'),
);
const note = fc.array(block, { minLength: 1, maxLength: 5 }).map((blocks) => blocks.join('\n\n'));

const { open, closeAll } = noteEditors();

describe('note Markdown, any mix of blocks', () => {
  // Every note must open into a document its own schema accepts (one that does not blanks the editor), and what
  // is saved from it must open the same way and save as the same text, or each save would drift the note. The
  // table in markdown.test.ts holds the forms that keep their whole structure. A fixed seed keeps a failure
  // reproducible, shrunk to its smallest note.
  it('opens what it reads and what it writes, and writes the same again', () => {
    fc.assert(
      fc.property(note, (markdown) => {
        closeAll();
        const first = open(markdown);
        first.state.doc.check();
        const written = first.getMarkdown();
        const second = open(written);
        second.state.doc.check();
        expect(second.getMarkdown()).toBe(written);
      }),
      { seed: 20261215, numRuns: 80 },
    );
  }, 60_000);
});

// The editor's checklist reader looks at the lines a list can reach, not the whole rest of the note as the stock
// one does, and must read every note as that one did.
const taskLine = fc
  .tuple(fc.constantFrom('', '  ', '    ', '\t'), fc.constantFrom('- [ ] ', '- [x] ', '* [X] ', '+ [ ]\t', '- [ ]', '- ', '1. '), word)
  .map((parts) => parts.join(''));
const looseLine = fc.oneof(taskLine, fc.constant(''), fc.constant('   '), word, word.map((w) => `  ${w}`), fc.constant('---'));
const checklists = fc.array(looseLine, { minLength: 1, maxLength: 12 }).map((lines) => lines.join('\n'));

describe('a note of checklists', () => {
  it('reads as the stock checklist reader reads it', () => {
    const stock = noteExtensions('').map((extension) => (extension.name === 'taskList' ? TaskList : extension));
    const read = (markdown: string, extensions: Extensions) => {
      const editor = new Editor({ element: document.createElement('div'), extensions, content: markdown, contentType: 'markdown' });
      const json = editor.getJSON();
      editor.destroy();
      return json;
    };
    fc.assert(
      fc.property(fc.tuple(checklists, fc.constantFrom('', '\n\nafter', '\n\n- [ ] next\n\ntext')), ([markdown, rest]) => {
        expect(read(markdown + rest, noteExtensions(''))).toEqual(read(markdown + rest, stock));
      }),
      { seed: 20261217, numRuns: 300 },
    );
  }, 60_000);
});

// The reader skips work whose result it does not use: blanking links and code for emphasis in a text without a
// delimiter, making a list's line patterns for each item, reading the cells of a table kept as source. It must
// read every note as the reader that does that work does.
const piece = fc.constantFrom(
  'a', 'b1', ' ', '  ', '*', '**', '_', '__', '~', '~~', '`', '``', '\\*', '\\`', '[', ']', '(', ')', '[x](y)', '<b>',
  '</b>', '<', '>', '&amp;', '&#42;', 'http://e.io/a_b', '!', '.', '|', '#',
);
const line = fc.tuple(
  fc.constantFrom('', '', '- ', '* ', '1. ', '2) ', '  - ', '    - ', '   ', '> ', '## ', '##### ', '| ', '- [ ] '),
  fc.array(piece, { minLength: 0, maxLength: 12 }).map((pieces) => pieces.join('')),
).map(([start, text]) => start + text);
const tableRows = fc.array(line, { minLength: 1, maxLength: 3 }).map((rows) => `| a | b |\n|---|:-:|\n${rows.map((r) => `| ${r} |`).join('\n')}`);
const skippingNote = fc
  .array(fc.oneof(line, line, line, fc.constant(''), tableRows), { minLength: 1, maxLength: 14 })
  .map((lines) => lines.join('\n'));

// The reader's pattern, with code in the text read as Markdown reads it: up to the next run of as many backticks,
// past runs of other lengths.
const STOCK_CODE = '(?<b>`+)[^`]+\\k<b>(?!`)';
const commonCode = (skip: RegExp) => {
  if (!skip.source.includes(STOCK_CODE)) throw new Error('the reader\'s pattern for code changed');
  return new RegExp(skip.source.replace(STOCK_CODE, '(?<b>`+)(?!`)[\\s\\S]*?[^`]\\k<b>(?!`)'), skip.flags);
};

describe('a note read without the work whose result is unused', () => {
  it('reads as it does with that work done', () => {
    const reader = noteMarked();
    const stockOther = (new Lexer({}) as unknown as { tokenizer: { rules: { other: unknown } } }).tokenizer.rules.other;
    const patternSkip = commonCode((Lexer.rules.inline.gfm as unknown as { blockSkip: RegExp }).blockSkip);
    const tokenizer = Object.create(reader.defaults.tokenizer!) as Tokenizer;
    tokenizer.table = Tokenizer.prototype.table;
    const plain = (markdown: string) => {
      const lexer = new reader.Lexer({ ...reader.defaults, tokenizer });
      const own = lexer as unknown as { tokenizer: { rules: { inline: object; other: unknown } } };
      const { rules } = own.tokenizer;
      own.tokenizer.rules = { ...rules, inline: { ...rules.inline, blockSkip: patternSkip }, other: stockOther };
      return lexer.lex(markdown);
    };
    fc.assert(
      fc.property(skippingNote, (markdown) => {
        expect(reader.lexer(markdown)).toEqual(plain(markdown));
      }),
      { seed: 20261218, numRuns: 1500 },
    );
  }, 60_000);
});

// The links, code and tags that the reader blanks for emphasis are found by hand, not by the reader's pattern; the
// copy blanked must be the one the pattern makes, as the reader makes it from each match in turn.
const maskPiece = fc.constantFrom('[', ']', '(', ')', '((', '))', '\\', '`', '``', '<', '>', ' ', 'a', '\n', '*', '](', '[a]', '`a`', '`` a` ``');
describe('a text blanked for emphasis', () => {
  it('is blanked as the reader\'s own pattern blanks it', () => {
    const own = (new (noteMarked().Lexer)() as unknown as { tokenizer: { rules: { inline: { blockSkip: RegExp } } } })
      .tokenizer.rules.inline.blockSkip;
    const patternSkip = commonCode((Lexer.rules.inline.gfm as unknown as { blockSkip: RegExp }).blockSkip);
    const blanked = (text: string, skip: RegExp) => {
      let masked = text;
      for (let match = skip.exec(masked); match !== null; match = skip.exec(masked)) {
        const kept = match[2] ? match[2].length : 0;
        masked = masked.slice(0, match.index + kept) + '[' + 'a'.repeat(match[0].length - kept - 2) + ']' + masked.slice(skip.lastIndex);
      }
      return masked;
    };
    fc.assert(
      fc.property(fc.array(maskPiece, { maxLength: 24 }).map((pieces) => `*${pieces.join('')}`), (text) => {
        expect(blanked(text, own)).toBe(blanked(text, patternSkip));
      }),
      { seed: 20261218, numRuns: 5000 },
    );
  });
});
