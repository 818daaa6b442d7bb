import { describe, expect, it } from 'vitest';
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import { noteEditors } from '../test/noteEditors';

const { open } = noteEditors();

const NOTE = Array.from({ length: 400 }, (_, i) => (i % 50 === 7 ? `## Part ${i}` : `Line ${i} of the note, with \`code\` in it.`))
  .join('\n\n');

// The top-level elements the view shows, each as the text of its block or "space" for what stands in for a run.
const shown = (editor: Editor) => [...editor.view.dom.children].map((dom) =>
  dom.classList.contains('note-later-space') ? 'space' : dom.classList.contains('note-later') ? 'later' : 'drawn');

// The index of the top-level block holding the text, and a position inside it.
function blockOf(editor: Editor, text: string): { index: number; pos: number } {
  let found = { index: -1, pos: -1 };
  editor.state.doc.forEach((node, offset, index) => {
    if (found.index < 0 && node.textContent.includes(text)) found = { index, pos: offset + 2 };
  });
  return found;
}
const domOf = (editor: Editor, index: number) =>
  [...editor.view.dom.children].filter((dom) => !dom.classList.contains('note-later-space'))[index];

describe('a long note in the editor', () => {
  it('draws the first blocks and stands one space in for the rest, which it writes as read', () => {
    const editor = open(NOTE);
    const kinds = shown(editor);
    expect(kinds.filter((kind) => kind === 'space')).toHaveLength(1);
    expect(kinds[0]).toBe('drawn');
    expect(kinds.filter((kind) => kind === 'later').length).toBeGreaterThan(300);
    expect(kinds.filter((kind) => kind !== 'space')).toHaveLength(editor.state.doc.childCount);
    editor.commands.insertContentAt(blockOf(editor, 'Line 399 ').pos, '!');
    expect(editor.getMarkdown().trimEnd()).toBe(NOTE.replace('Line 399 ', 'L!ine 399 '));
  });

  it('draws the last blocks from the start, so the cursor put at the end of the text draws nothing more', () => {
    const editor = open(NOTE);
    const before = [...editor.view.dom.children];
    expect(shown(editor).slice(-2)).toEqual(['drawn', 'drawn']);
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    expect([...editor.view.dom.children]).toEqual(before);
  });

  it('draws the block the selection moves to and those beside it', () => {
    const editor = open(NOTE);
    const { index, pos } = blockOf(editor, 'Line 250 ');
    expect(domOf(editor, index).classList.contains('note-later')).toBe(true);
    editor.commands.setTextSelection(pos);
    for (const i of [index - 1, index, index + 1]) expect(domOf(editor, i).classList.contains('note-later')).toBe(false);
    expect(domOf(editor, index + 2).classList.contains('note-later')).toBe(true);
    expect(shown(editor).filter((kind) => kind === 'space')).toHaveLength(2);
  });

  it('keeps each mark on its own block through edits that reach blocks not drawn', () => {
    const editor = open(NOTE);
    const from = blockOf(editor, 'Line 100 ').pos;
    const to = blockOf(editor, 'Line 300 ').pos;
    // One change that removes a stretch of blocks never drawn, and one typed before them.
    const tr = editor.state.tr.delete(from, to);
    editor.view.dispatch(tr.setSelection(TextSelection.create(tr.doc, 1)));
    editor.commands.insertContentAt(1, 'typed ');
    // A change inside a block not drawn, away from the selection, makes a block of its own, which is drawn.
    editor.view.dispatch(editor.state.tr.insertText('changed ', blockOf(editor, 'Line 350 ').pos));
    expect(domOf(editor, blockOf(editor, 'Lchanged ine 350 ').index).classList.contains('note-later')).toBe(false);
    const { index } = blockOf(editor, 'ne 300 ');
    expect(domOf(editor, index).classList.contains('note-later')).toBe(false);
    expect(domOf(editor, 0).textContent).toContain('typed');
    expect(domOf(editor, 0).classList.contains('note-later')).toBe(false);
    expect(shown(editor).filter((kind) => kind !== 'space')).toHaveLength(editor.state.doc.childCount);
    // Each block left out of the page is one of the note as read, which no edit reached.
    const later = [...editor.view.dom.children].filter((dom) => dom.classList.contains('note-later'));
    const blocks = later.map((dom) => editor.state.doc.nodeAt(editor.view.posAtDOM(dom, 0) - 1)?.textContent ?? '');
    expect(later.length).toBeGreaterThan(100);
    expect(blocks.filter((block) => !/^(Line \d+ of the note, with code in it\.|Part \d+)$/.test(block))).toEqual([]);
    expect(editor.getMarkdown()).toContain(`typed Line 0 of the note`);
  });
});
