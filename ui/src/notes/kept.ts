import type { JSONContent } from '@tiptap/core';
import type { Node as ProseMirrorNode } from '@tiptap/pm/model';

// One top-level block of the text as read: where its source lies, and the entries of the document it became.
interface Block {
  from: number;
  to: number;
  first: number;
  last: number;
}

// The source between two blocks as read, and the kinds of the entries it stood between.
export interface Gap {
  text: string;
  before: string;
  after: string;
}

// A top-level token of the reader with the nodes it was read into.
export interface ReadToken {
  raw: string;
  nodes: JSONContent[];
}

// The writer's form of a block can differ from the user's in bytes where it does not in meaning (escapes, list
// markers, emphasis characters, blank lines), so each save would reshape text nobody touched. A block the user
// has not changed is written back as the source it was read from: the editor keeps every node it did not touch
// as the same object, which is how an unchanged block is told from a changed one.
export class KeptSource {
  private readonly entryOf = new WeakMap<ProseMirrorNode, number>();
  private held = false;
  private tied = false;

  private constructor(
    private readonly source: string,
    private readonly blocks: Block[],
    // For each entry of the document as read, its block, or -1 for one that stands for blank lines.
    private readonly blockAt: number[],
    // The kind of each entry of the document as read.
    private readonly kinds: string[],
  ) {}

  // The blocks of a text, from its top-level tokens in order; none when the tokens do not cover the text as read
  // (only blank lines between them).
  static read(source: string, tokens: ReadToken[], content: JSONContent[]): KeptSource | null {
    const blockOf = new Map<JSONContent, number>();
    const blocks: Block[] = [];
    let at = 0;
    for (const token of tokens) {
      const from = source.indexOf(token.raw, at);
      if (token.raw === '' || from < 0 || source.slice(at, from).trim() !== '') return null;
      at = from + token.raw.length;
      if (token.nodes.length === 0) continue;
      token.nodes.forEach((node) => blockOf.set(node, blocks.length));
      // A token may hold the blank lines before and after it, which belong to the gaps between blocks; those
      // before the first block stay with it.
      const lead = blocks.length === 0 ? 0 : /^(?:[ \t]*\n)*/.exec(token.raw)![0].length;
      const start = from + lead;
      blocks.push({ from: start, to: start + token.raw.slice(lead).replace(/(?:\n[ \t]*)+$/, '').length, first: -1, last: -1 });
    }
    const blockAt = content.map((node, i) => {
      const block = blockOf.get(node) ?? -1;
      if (block >= 0) {
        if (blocks[block].first < 0) blocks[block].first = i;
        blocks[block].last = i;
      }
      return block;
    });
    return new KeptSource(source, blocks, blockAt, content.map((node) => String(node.type)));
  }

  // Ties the editor's first document, made from the entries as read, to them; a later one may hold changes.
  hold(doc: ProseMirrorNode): void {
    if (this.held) return;
    this.held = true;
    if (doc.childCount !== this.blockAt.length) return;
    doc.forEach((node, _offset, i) => this.entryOf.set(node, i));
    this.tied = true;
  }

  // The document to write: each run of untouched blocks, in the order they were read, as its source. A changed
  // block carries the gaps read beside the entry it was made from.
  toJSON(doc: ProseMirrorNode): JSONContent {
    const children: ProseMirrorNode[] = [];
    doc.forEach((node) => children.push(node));
    const entries = this.entriesOf(children);
    const content: JSONContent[] = [];
    for (let i = 0; i < children.length;) {
      const run = this.runAt(children, i);
      content.push(run?.node ?? this.changed(children[i], entries[i]));
      i += run?.length ?? 1;
    }
    return { type: 'doc', content };
  }

  // The entry as read that each block stands for: its own where it is untouched, and, among changed blocks between
  // two untouched ones (or an end), the entries between those in order where there are as many of each; an edit
  // inside blocks keeps their number, one that splits or joins them does not.
  private entriesOf(children: ProseMirrorNode[]): (number | undefined)[] {
    const entries = children.map((node) => this.entryOf.get(node));
    // The empty line the editor keeps after a closing list or quote was not read.
    let count = children.length;
    while (count > 0 && entries[count - 1] === undefined && children[count - 1].type.name === 'paragraph' && children[count - 1].childCount === 0) count -= 1;
    for (let i = 0; this.tied && i < count;) {
      if (entries[i] !== undefined) { i += 1; continue; }
      let end = i;
      while (end < count && entries[end] === undefined) end += 1;
      const from = i === 0 ? 0 : entries[i - 1]! + 1;
      const to = end === count ? this.blockAt.length : entries[end]!;
      if (to - from === end - i) for (let k = i; k < end; k += 1) entries[k] = from + k - i;
      i = end;
    }
    return entries;
  }

  private changed(node: ProseMirrorNode, entry: number | undefined): JSONContent {
    const json = node.toJSON() as JSONContent;
    const block = entry === undefined ? -1 : this.blockAt[entry];
    if (block < 0 || this.kinds[entry!] !== node.type.name) return json;
    const { first, last } = this.blocks[block];
    const before = first === entry ? this.gap(block - 1) : undefined;
    const after = last === entry ? this.gap(block) : undefined;
    return before || after ? { ...json, attrs: { ...json.attrs, before, after } } : json;
  }

  private runAt(children: ProseMirrorNode[], start: number): { node: JSONContent; length: number } | null {
    const at = this.entryOf.get(children[start]);
    if (at === undefined || this.blockAt[at] < 0 || this.blocks[this.blockAt[at]].first !== at) return null;
    let last = -1;
    for (let i = start; i < children.length && this.entryOf.get(children[i]) === at + i - start; i += 1) {
      const block = this.blockAt[at + i - start];
      if (block >= 0 && this.blocks[block].last === at + i - start) last = block;
    }
    if (last < 0) return null;
    const length = this.blocks[last].last - at + 1;
    const text = this.source.slice(this.blocks[this.blockAt[at]].from, this.blocks[last].to);
    // The writer joins blocks by the kinds at the run's two ends, or by the gap read beside the run where the
    // block there is of the kind it was.
    const attrs = {
      first: children[start].type.name,
      last: children[start + length - 1].type.name,
      before: this.gap(this.blockAt[at] - 1),
      after: this.gap(last),
    };
    return { node: { type: 'sourceBlock', attrs, content: [{ type: 'text', text }] }, length };
  }

  // The blank lines read between a block and the next, with the kinds of the entries on their two sides.
  private gap(block: number): Gap | undefined {
    const [one, two] = [this.blocks[block], this.blocks[block + 1]];
    if (!one || !two || two.first !== one.last + 1) return undefined;
    return { text: this.source.slice(one.to, two.from), before: this.kinds[one.last], after: this.kinds[two.first] };
  }
}
