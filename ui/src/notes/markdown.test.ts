import { describe, expect, it } from 'vitest';
import type { JSONContent } from '@tiptap/core';
import { noteEditors } from '../test/noteEditors';

const HASH = '0f'.repeat(32);

const { open } = noteEditors();

// Each note is read, written back, read again: the second reading must give the same document as the first,
// and the written text must be stable, or every save would drift the stored note.
const NOTES: ReadonlyArray<[string, string]> = [
  ['headings of three levels', '# One\n\n## Two\n\n### Three\n\ntext'],
  ['an empty heading', 'before\n\n##\n\nafter'],
  ['emphasis, strike and inline code', 'a **bold** and *italic* and ~~gone~~ and `code`'],
  ['a bullet list with a nested list', '- one\n- two\n  - two a\n  - two b\n- three'],
  ['an ordered list', '1. first\n2. second\n3. third'],
  ['a lettered list', 'a. first\nb. second'],
  ['a lone empty bullet', '-'],
  ['an empty bullet before a filled one', '- &nbsp;\n- two'],
  ['an ordered list with an empty item', '1. first\n2. '],
  ['a task list with a nested task', '- [ ] open\n- [x] done\n  - [ ] inner'],
  ['a fenced code block keeps its language and lines', '```ts\nconst a = 1;\n  indented();\n```'],
  ['a quote', '> quoted words\n\nafter'],
  ['an empty quote', '> '],
  ['a link stays as text', 'see https://example.org for more'],
  ['a picture alone', `![](blimg:${HASH})`],
  ['a picture between words', `before ![](blimg:${HASH}) after`],
  ['a rule and a hard break', 'top\n\n---\n\nline one  \nline two'],
];

describe('note Markdown', () => {
  it.each(NOTES)('reads and writes back %s without changing its structure', (_name, markdown) => {
    const first = open(markdown);
    expect(() => first.state.doc.check()).not.toThrow();
    const written = first.getMarkdown();
    const second = open(written);
    expect(second.getJSON()).toEqual(first.getJSON());
    expect(second.getMarkdown()).toBe(written);
  });

  it('writes a picture read with alternative text and a title back as it was read', () => {
    const editor = open(`![a cat](blimg:${HASH} "Tom")`);
    expect(editor.getMarkdown().trim()).toBe(`![a cat](blimg:${HASH} "Tom")`);
  });

  it('writes a picture added in the editor as a bare reference', () => {
    const editor = open('');
    editor.commands.setContent({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'image', attrs: { src: `blimg:${HASH}`, alt: 'a cat' } }] }] });
    expect(editor.getMarkdown().trim()).toBe(`![](blimg:${HASH})`);
  });

  it('keeps the marks it reads', () => {
    const doc = JSON.stringify(open('# T\n\n- [x] done\n\n**b** `c`').getJSON());
    for (const part of ['"heading"', '"level":1', '"taskItem"', '"checked":true', '"bold"', '"code"']) {
      expect(doc).toContain(part);
    }
  });

  it('reads an empty item inside another as empty, and saves it as it was', () => {
    const markdown = '- one\n  - &nbsp;\n- two';
    const editor = open(markdown);
    expect(JSON.stringify(editor.getJSON())).not.toContain('nbsp');
    expect(editor.getMarkdown()).toBe(markdown);
  });

  // What the user typed as text must come back as text, not as the block its opening looks like.
  const paragraph = (...content: JSONContent[]): JSONContent => ({ type: 'paragraph', content });
  const text = (t: string): JSONContent => ({ type: 'text', text: t });
  const TYPED: ReadonlyArray<[string, JSONContent]> = [
    ...['a. x', 'iv) x', 'B. x', '1. x', '12) x', '- x', '+ x', '# x', '---', '    four blanks'].map(
      (t): [string, JSONContent] => [t, paragraph(text(t))],
    ),
    ['a list marker after a line break', paragraph(text('x'), { type: 'hardBreak' }, text('- y'))],
    ['an underline after a line break', paragraph(text('x'), { type: 'hardBreak' }, text('==='))],
    ['an item whose text is a list marker', { type: 'bulletList', content: [{ type: 'listItem', content: [paragraph(text('- x'))] }] }],
    ['an item whose text is the entity', { type: 'bulletList', content: [{ type: 'listItem', content: [paragraph(text('&nbsp;'))] }] }],
  ];
  it.each(TYPED)('keeps typed text as text: %s', (_name, block) => {
    const doc = { type: 'doc', content: [block] };
    const editor = open('');
    editor.commands.setContent(doc);
    expect(open(editor.getMarkdown()).getJSON()).toEqual(editor.getJSON());
  });

  it('reads a heading of level four as no deeper than three', () => {
    expect(JSON.stringify(open('#### deep').getJSON())).not.toContain('"level":4');
  });
});
