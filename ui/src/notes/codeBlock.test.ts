import { describe, expect, it } from 'vitest';
import type { Editor } from '@tiptap/core';
import type { Node as ProseMirrorNode } from '@tiptap/pm/model';
import { noteEditors } from '../test/noteEditors';

const { open } = noteEditors();

// A log of 300 lines, about 17 KB: several stretches of 2 KB.
const LOG = Array.from({ length: 300 }, (_, i) => `10:00:${String(i).padStart(3, '0')} INFO api[${1000 + i}] req_id=${i} GET /v1/items?id=${i}`).join('\n');
const fenced = (code: string, fence = '```', info = '') => `${fence}${info}\n${code}\n${fence}`;
// A line of 2,048 letters: the line end after it stands exactly where the first stretch may end.
const EDGE = 'e'.repeat(2048);

// The first code block of a document, and the position its code starts at.
function codeOf(editor: Editor): { block: ProseMirrorNode; start: number } {
  let found: { block: ProseMirrorNode; start: number } | null = null;
  editor.state.doc.descendants((node, pos) => {
    if (!found && node.type.name === 'codeBlock') found = { block: node, start: pos + 1 };
    return !found;
  });
  return found!;
}
// A line end held as a node is one position, as a line feed is, so an offset in the code is one in the block.
const typeInCode = (editor: Editor, at: number, text: string) => editor.commands.insertContentAt(codeOf(editor).start + at, text);
const codeText = (editor: Editor) => {
  const { block } = codeOf(editor);
  return block.textBetween(0, block.content.size, '', '\n');
};
const saved = (editor: Editor) => editor.getMarkdown().trimEnd();
const indented = (text: string) => text.replace(/^/gm, '  ');

describe('a code block', () => {
  // [what, note, where a letter is typed in its code, saved]
  const EDITED: ReadonlyArray<[string, string, number, string]> = [
    ['short', fenced('make\nmake test', '```', 'sh'), 4, fenced('makeZ\nmake test', '```', 'sh')],
    ['a long log, in its last stretch', fenced(LOG, '```', 'text'), LOG.length, fenced(`${LOG}Z`, '```', 'text')],
    ['a long log, in a stretch in its middle', fenced(LOG), LOG.indexOf('id=150\n') + 6,
      fenced(LOG.replace('id=150\n', 'id=150Z\n'))],
    ['with a line end at the edge, before it', fenced(`${EDGE}\n${LOG}`), 2048, fenced(`${EDGE}Z\n${LOG}`)],
    ['with a line end at the edge, after it', fenced(`${EDGE}\n${LOG}`), 2049, fenced(`${EDGE}\nZ${LOG}`)],
    ['with a blank line across the edge, on it', fenced(`${EDGE.slice(1)}\n\n${LOG}`), 2048, fenced(`${EDGE.slice(1)}\nZ\n${LOG}`)],
    ['ending in a blank line at the edge', `${fenced(`${EDGE}\n`)}`, 2049, fenced(`${EDGE}\nZ`)],
    ['with CRLF line ends', fenced(LOG, '```', 'text').replace(/\n/g, '\r\n'), LOG.length, fenced(`${LOG}Z`, '```', 'text')],
    ['fenced with tildes', fenced(LOG, '~~~'), 0, fenced(`Z${LOG}`)],
    ['with an info string', fenced(LOG, '```', 'ts title="log.ts" {1,3}'), 0, fenced(`Z${LOG}`, '```', 'ts title="log.ts" {1,3}')],
    ['inside a list item', `- step\n${indented(fenced(LOG, '```', 'sh'))}`, LOG.length, `- step\n${indented(fenced(`${LOG}Z`, '```', 'sh'))}`],
    ['holding a fence of four backticks', fenced(`${LOG}\n\`\`\`\`\n${LOG}`, '`````'), 0, fenced(`Z${LOG}\n\`\`\`\`\n${LOG}`, '`````')],
  ];
  it.each(EDITED)('is saved with the letter typed and every other byte, %s', (_what, note, at, expected) => {
    const editor = open(note);
    expect(typeInCode(editor, at, 'Z')).toBe(true);
    expect(saved(editor)).toBe(expected);
    const again = open(expected);
    expect(() => again.state.doc.check()).not.toThrow();
    expect(codeText(again)).toBe(codeText(editor));
    expect(saved(again)).toBe(expected);
  });

});

// The textblock of a document holding the most, and what the page shows of it: its text with each line break a
// line feed, and the text of each stretch's box.
function longest(editor: Editor): { block: ProseMirrorNode; dom: Element } {
  let best: { block: ProseMirrorNode; pos: number } | null = null;
  editor.state.doc.descendants((node, pos) => {
    if (node.isTextblock && node.content.size > (best?.block.content.size ?? -1)) best = { block: node, pos };
    return !node.isTextblock;
  });
  const { block, pos } = best!;
  return { block, dom: editor.view.nodeDOM(pos) as Element };
}
const shown = (node: Node): string => [...node.childNodes]
  .map((n) => (n.nodeName === 'BR' ? (n as Element).classList.contains('ProseMirror-trailingBreak') ? '' : '\n' : n.childNodes.length > 0 ? shown(n) : n.textContent))
  .join('');
const pasteText = (editor: Editor, text: string) => {
  const paste = new Event('paste', { bubbles: true, cancelable: true });
  Object.defineProperty(paste, 'clipboardData', { value: { getData: (type: string) => (type === 'text/plain' ? text : ''), types: ['text/plain'] } });
  editor.view.dom.dispatchEvent(paste);
};
const press = (editor: Editor, key: string) =>
  editor.view.dom.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
// The position just before the n-th line end held as a node in a block.
function breakAt(editor: Editor, n: number): number {
  const { block } = longest(editor);
  let start = -1;
  editor.state.doc.descendants((node, pos) => { if (node === block) start = pos + 1; return start < 0; });
  let at = -1;
  let seen = 0;
  block.forEach((child, offset) => { if (child.type.name === 'softBreak' && ++seen === n) at = start + offset; });
  return at;
}

// A long text in a code block is held in stretches, as in a paragraph: a key then lays out and reads back only its
// own stretch. Each is a box of its own, which shows every line of it, an empty one too.
describe('a long code block', () => {
  const CASES: ReadonlyArray<[string, (editor: Editor) => unknown, string, string]> = [
    ['read', () => true, fenced(LOG), LOG],
    ['read inside a list item', () => true, `- step\n${indented(fenced(LOG))}`, LOG],
    ['read with blank lines', () => true, fenced(LOG.replace(/\n/g, '\n\n')), LOG.replace(/\n/g, '\n\n')],
    ['read with a blank line across the edge', () => true, fenced(`${EDGE.slice(1)}\n\n${LOG}`), `${EDGE.slice(1)}\n\n${LOG}`],
    ['pasted into a code block', (e) => { e.commands.setTextSelection(codeOf(e).start + 1); pasteText(e, LOG); }, fenced('x'), `x${LOG}`],
    ['pasted from a page as preformatted text', (e) => e.view.pasteHTML(`<pre>${LOG}</pre>`, new Event('paste') as ClipboardEvent), '', LOG],
    ['made a paragraph', (e) => e.chain().setTextSelection(codeOf(e).start).toggleCodeBlock().run(), fenced(LOG), LOG],
    ['made from a paragraph', (e) => e.chain().setTextSelection(1).toggleCodeBlock().run(), LOG, LOG],
  ];
  it.each(CASES)('is held in stretches that show all its lines: %s', (_what, make, note, text) => {
    const editor = open(note);
    make(editor);
    const { block, dom } = longest(editor);
    expect(block.textBetween(0, block.content.size, '', '\n')).toBe(text);
    const breaks = dom.querySelectorAll('br.note-soft-break').length;
    expect(breaks).toBeGreaterThan(text.length / 4096);
    const boxes = [...dom.querySelectorAll('.note-stretch')].map((box) => box.textContent!);
    expect(boxes.length).toBe(breaks + 1);
    expect(boxes.join('\n')).toBe(shown(dom));
    expect(boxes.filter((box) => box.endsWith('\n'))).toEqual([]);
  });

  // [what, the cursor's place at the edge of the third stretch, what is done there, the code saved]
  const third = LOG.split('\n').reduce((ends, line) => [...ends, (ends.at(-1) ?? -1) + line.length + 1], [] as number[]);
  const KEYS: ReadonlyArray<[string, 'close' | 'open', (editor: Editor) => unknown, (edge: number) => string]> = [
    ['Enter at its close', 'close', (e) => press(e, 'Enter'), (edge) => `${LOG.slice(0, edge)}\n${LOG.slice(edge)}`],
    ['Enter at its close, then a letter', 'close', (e) => { press(e, 'Enter'); e.commands.insertContent('Z'); },
      (edge) => `${LOG.slice(0, edge)}\nZ${LOG.slice(edge)}`],
    ['Enter twice at its open', 'open', (e) => { press(e, 'Enter'); press(e, 'Enter'); },
      (edge) => `${LOG.slice(0, edge + 1)}\n\n${LOG.slice(edge + 1)}`],
    ['a letter typed at its open', 'open', (e) => { const text = [...longest(e).dom.querySelectorAll('.note-stretch')][3].firstChild as Text; text.data = `Z${text.data}`; flush(e); },
      (edge) => `${LOG.slice(0, edge + 1)}Z${LOG.slice(edge + 1)}`],
    ['the line end before it taken out by Backspace', 'open', (e) => { longest(e).dom.querySelectorAll('br.note-soft-break')[2].remove(); flush(e); },
      (edge) => `${LOG.slice(0, edge)}${LOG.slice(edge + 1)}`],
    ['a letter typed over a selection across it', 'close', (e) => {
      const { from } = e.state.selection;
      e.chain().setTextSelection({ from: from - 3, to: from + 4 }).insertContent('Z').run();
    }, (edge) => `${LOG.slice(0, edge - 3)}Z${LOG.slice(edge + 4)}`],
  ];
  it.each(KEYS)('takes keys as one text would: %s', (_what, side, keys, code) => {
    const editor = open(fenced(LOG));
    const at = breakAt(editor, 3);
    const edge = at - codeOf(editor).start;
    expect(third).toContain(edge);
    editor.commands.setTextSelection(side === 'close' ? at : at + 1);
    keys(editor);
    expect(saved(editor)).toBe(fenced(code(edge)));
    const { dom } = longest(editor);
    expect([...dom.querySelectorAll('.note-stretch')].map((box) => box.textContent!).join('\n')).toBe(shown(dom));
    expect([...dom.querySelectorAll('.note-stretch')].filter((box) => box.textContent!.endsWith('\n'))).toEqual([]);
  });

  it('is left by Enter on its last empty line, a line end held as a node counting as one', () => {
    const editor = open(`${fenced(`${EDGE}\n`)}`);
    expect(codeOf(editor).block.lastChild!.type.name).toBe('softBreak');
    editor.commands.setTextSelection(codeOf(editor).start + codeOf(editor).block.content.size);
    press(editor, 'Enter');
    press(editor, 'Enter');
    editor.commands.insertContent('Z');
    expect(saved(editor)).toBe(`${fenced(EDGE)}\n\nZ`);
  });

  it('copies a selection across stretches as its lines', () => {
    const editor = open(fenced(LOG));
    const start = codeOf(editor).start;
    const [from, to] = [breakAt(editor, 2) - 10, breakAt(editor, 4) + 10];
    editor.commands.setTextSelection({ from, to });
    const { text } = editor.view.serializeForClipboard(editor.state.selection.content());
    expect(text).toBe(LOG.slice(from - start, to - start));
    const into = open(fenced('x'));
    into.commands.setTextSelection(codeOf(into).start + 1);
    pasteText(into, text);
    expect(saved(into)).toBe(fenced(`x${text}`));
  });
});

function flush(editor: Editor) {
  (editor.view as unknown as { domObserver: { flush(): void } }).domObserver.flush();
}
