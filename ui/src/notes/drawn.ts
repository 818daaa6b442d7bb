import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet, type DecorationSource, type EditorView, type NodeView, type NodeViewConstructor } from '@tiptap/pm/view';
import type { Node as ProseMirrorNode } from '@tiptap/pm/model';

// The engine of the pages styles and lays out every block it holds, on screen or not: a note of a few thousand
// blocks took over a second to show. The blocks of the text as read are drawn as they come near the screen or the
// selection; until then they are left out of the layout, and a space of about their height stands for each run of
// them, so the scroll bar tells the length of the note. A block not drawn is not even made in the page (an empty
// element stands for it), since making the elements of every block cost a few hundred milliseconds more. A block
// once drawn stays drawn, and every block an edit makes is drawn at once. The document itself is not touched: only
// what the view shows.

const key = new PluginKey<Drawn>('drawn');

interface Drawn {
  // Blocks of the document as read that are not drawn yet; a block not in it is drawn.
  later: WeakSet<ProseMirrorNode>;
  // Blocks of the document as read drawn since it was opened. Each carries a mark of its own, whose coming makes the
  // view draw it afresh: the view draws a block again only where the block or its marks change. A block not drawn
  // carries none, so a key in a long note maps and walks a mark for each block the user has seen, not for each block.
  since: WeakSet<ProseMirrorNode>;
  marks: DecorationSet;
}

// A guess of a block's height, in pixels, from the lines of its text: only the scroll bar and how much is drawn at
// first depend on it.
const LINE = 20;
const LINE_CHARS = 90;
const BLOCK_GAP = 14;
const guessed = new WeakMap<ProseMirrorNode, number>();
export function guessHeight(node: ProseMirrorNode): number {
  const known = guessed.get(node);
  if (known !== undefined) return known;
  let lines = 0;
  const count = (block: ProseMirrorNode) => {
    for (const line of block.textContent.split('\n')) lines += Math.max(1, Math.ceil(line.length / LINE_CHARS));
  };
  if (node.isTextblock) count(node);
  else node.descendants((child) => !child.isTextblock || (count(child), false));
  const height = Math.max(1, lines) * LINE + BLOCK_GAP;
  guessed.set(node, height);
  return height;
}

// How far past the screen, in screens, blocks are drawn ahead of the reader.
const AHEAD = 1.5;
// What is drawn before the view can tell its size: a few screens of a common window.
const FIRST_HEIGHT = 2000;

function spacer(height: number) {
  return () => {
    const space = document.createElement('div');
    space.className = 'note-later-space';
    space.contentEditable = 'false';
    space.style.height = `${height}px`;
    return space;
  };
}

// The marks stand on top-level blocks and between them, so no block holds a mark inside it. The stock set looks for
// a block's inner marks through every mark of the set, both when it is made and once for each block at every update
// of the view, which cost the square of the blocks; the set is made as the one level it is, and tells each block
// it holds nothing inside.
type Level = new (local: Decoration[], children: []) => DecorationSet;
const byPlace = (a: Decoration, b: Decoration) => a.from - b.from || a.to - b.to;
function topLevel(marks: DecorationSet | Decoration[]): DecorationSet {
  const set = Array.isArray(marks) ? new (DecorationSet as unknown as Level)(marks.sort(byPlace), []) : marks;
  set.forChild = () => DecorationSet.empty;
  return set;
}

// The marks of a document: a space stands before each run of blocks not yet drawn, and each block drawn since the
// document was opened is marked.
function marksOf(doc: ProseMirrorNode, { later, since }: Drawn): DecorationSet {
  const marks: Decoration[] = [];
  let run: { at: number; height: number } | null = null;
  const close = () => {
    if (run) marks.push(Decoration.widget(run.at, spacer(run.height), { side: -1, key: `later-${run.at}-${run.height}` }));
    run = null;
  };
  doc.forEach((node, at) => {
    if (!later.has(node)) {
      close();
      if (since.has(node)) marks.push(Decoration.node(at, at + node.nodeSize, {}));
      return;
    }
    run ??= { at, height: 0 };
    run.height += guessHeight(node);
  });
  close();
  return topLevel(marks);
}

// What a block not drawn is in the page until it is drawn, or an edit replaces it.
function laterView(later: WeakSet<ProseMirrorNode>): NodeView {
  const dom = document.createElement('div');
  dom.className = 'note-later';
  return { dom, update: (node) => later.has(node), ignoreMutation: () => true };
}

// The top-level blocks at some indexes, with one on each side, which the keys reach next.
function blocksAround(doc: ProseMirrorNode, indexes: number[]): ProseMirrorNode[] {
  const blocks: ProseMirrorNode[] = [];
  for (const index of new Set(indexes)) {
    for (let i = Math.max(0, index - 1); i <= Math.min(doc.childCount - 1, index + 1); i += 1) blocks.push(doc.child(i));
  }
  return blocks;
}
const selectionBlocks = ({ doc, selection }: EditorState) =>
  blocksAround(doc, [selection.$anchor.index(0), selection.$head.index(0)]);

// Whether a change replaced or removed a block not drawn yet, after which the marks are made afresh.
function touchesLater(tr: Transaction, later: WeakSet<ProseMirrorNode>): boolean {
  let touched = false;
  tr.steps.forEach((step, i) => {
    const doc = tr.docs[i];
    step.getMap().forEach((from, to) => {
      if (touched) return;
      doc.nodesBetween(from, Math.min(to, doc.content.size), (node) => {
        if (later.has(node)) touched = true;
        return false;
      });
    });
  });
  return touched;
}

function show(drawn: Drawn, doc: ProseMirrorNode, blocks: ProseMirrorNode[]): Drawn {
  const shown = blocks.filter((block) => drawn.later.has(block));
  if (shown.length === 0) return drawn;
  shown.forEach((block) => {
    drawn.later.delete(block);
    drawn.since.add(block);
  });
  return { ...drawn, marks: marksOf(doc, drawn) };
}

// The nearest ancestor that scrolls the editor, or none where the page itself does.
export function scrollerOf(dom: HTMLElement): HTMLElement | null {
  for (let at = dom.parentElement; at; at = at.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(at).overflowY)) return at;
  }
  return null;
}

// Draws the blocks within reach of the screen, keeping in place what the reader sees.
function drawNear(view: EditorView): void {
  const drawn = key.getState(view.state);
  const spaces = [...view.dom.querySelectorAll<HTMLElement>(':scope > .note-later-space')];
  if (!drawn || spaces.length === 0) return;
  const scroller = scrollerOf(view.dom);
  const screen = scroller ? scroller.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
  const reach = (screen.bottom - screen.top) * AHEAD;
  const [low, high] = [screen.top - reach, screen.bottom + reach];
  const blocks: ProseMirrorNode[] = [];
  // The first block drawn at or below the top of the screen, and where it is meant to stand.
  let anchor: { at: number; top: number } | null = null;
  for (const space of spaces) {
    const box = space.getBoundingClientRect();
    if (box.bottom < low || box.top > high) continue;
    const $at = view.state.doc.resolve(view.posAtDOM(space, 0));
    let top = box.top;
    for (let i = $at.index(0), at = $at.pos; i < view.state.doc.childCount && top < high; i += 1) {
      const node = view.state.doc.child(i);
      if (!drawn.later.has(node)) break;
      const height = guessHeight(node);
      if (top + height > low) {
        blocks.push(node);
        if (!anchor && top >= screen.top) anchor = { at, top };
      }
      top += height;
      at += node.nodeSize;
    }
  }
  if (blocks.length === 0) return;
  view.dispatch(view.state.tr.setMeta(key, blocks).setMeta('addToHistory', false));
  const dom = anchor && view.nodeDOM(anchor.at);
  if (!anchor || !(dom instanceof HTMLElement)) return;
  const moved = dom.getBoundingClientRect().top - anchor.top;
  if (Math.abs(moved) < 1) return;
  if (scroller) scroller.scrollTop += moved;
  else window.scrollBy(0, moved);
}

// The first document's blocks: those of the first screens, those where the selection is and those at the end are
// drawn. The view is made from the document before the editor's plugins are added, so the view asks for these as
// well.
const firstDrawn = new WeakMap<ProseMirrorNode, Drawn>();
function drawnAtFirst(state: EditorState): Drawn {
  const known = firstDrawn.get(state.doc);
  if (known) return known;
  const later = new WeakSet<ProseMirrorNode>();
  let height = 0;
  state.doc.forEach((node) => {
    if (height > FIRST_HEIGHT) later.add(node);
    else height += guessHeight(node);
  });
  // The note opens with the cursor at the end of its text: those blocks are drawn too, or they would be drawn, and
  // the marks made again, as soon as it is put there.
  for (const block of [...selectionBlocks(state), ...blocksAround(state.doc, [state.doc.childCount - 1])]) later.delete(block);
  const first = { later, since: new WeakSet<ProseMirrorNode>(), marks: DecorationSet.empty };
  const drawn = { ...first, marks: marksOf(state.doc, first) };
  firstDrawn.set(state.doc, drawn);
  return drawn;
}
const drawnIn = (state: EditorState): Drawn => key.getState(state) ?? drawnAtFirst(state);
const marksIn = (state: EditorState): DecorationSource => drawnIn(state).marks;

export const DrawnBlocks = Extension.create({
  name: 'drawnBlocks',
  // The view takes the marks and the stand-ins from its own properties, which it has when it is made: from a
  // plugin it would first make every block, then make them again once the plugins came.
  onBeforeCreate() {
    const { editor } = this;
    editor.options.editorProps = { ...editor.options.editorProps, decorations: marksIn };
    const manager = editor.extensionManager;
    const own = manager.nodeViews;
    const views: Record<string, NodeViewConstructor> = { ...own };
    for (const type of Object.values(editor.schema.nodes)) {
      if (!type.isBlock) continue;
      const stock = own[type.name];
      views[type.name] = (node, view, getPos, marks, inner) => {
        const { later } = drawnIn(view.state);
        return later.has(node) ? laterView(later) : (stock?.(node, view, getPos, marks, inner) as NodeView);
      };
    }
    // The same views every time they are asked for: a new set would make the view draw every block again.
    Object.defineProperty(manager, 'nodeViews', { get: () => views, configurable: true });
  },
  addProseMirrorPlugins: () => [
    new Plugin<Drawn>({
      key,
      state: {
        init: (_config, state) => drawnAtFirst(state),
        apply(tr, drawn, _before, state) {
          let next = drawn;
          if (tr.docChanged) {
            next = touchesLater(tr, drawn.later)
              ? { ...drawn, marks: marksOf(state.doc, drawn) }
              : { ...drawn, marks: topLevel(drawn.marks.map(tr.mapping, state.doc)) };
          }
          const asked = tr.getMeta(key) as ProseMirrorNode[] | undefined;
          return show(next, state.doc, [...(asked ?? []), ...(tr.selectionSet || tr.docChanged ? selectionBlocks(state) : [])]);
        },
      },
      view(view) {
        let frame = 0;
        const soon = () => {
          if (frame === 0) frame = requestAnimationFrame(() => {
            frame = 0;
            drawNear(view);
          });
        };
        document.addEventListener('scroll', soon, { capture: true, passive: true });
        window.addEventListener('resize', soon);
        soon();
        return {
          update(_view, before) {
            if (key.getState(before) !== key.getState(view.state)) soon();
          },
          destroy() {
            cancelAnimationFrame(frame);
            document.removeEventListener('scroll', soon, { capture: true });
            window.removeEventListener('resize', soon);
          },
        };
      },
    }),
  ],
});
