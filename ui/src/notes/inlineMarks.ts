import type { JSONContent } from '@tiptap/core';
import { addressesIn } from './source';

// The Markdown of a paragraph's or a heading's text and marks. Markdown nests marks, so where two overlap
// ("**a *b** c*") or one opens inside code, the inner one is closed and opened again around the outer one's edge:
// every character keeps its marks. Emphasis is written with "*" or "_", chosen so that no two delimiters of the
// same character stand side by side (the reader would take them as one run), and a letter beyond a delimiter that
// would not flank its text is written as its character reference.

type Mark = NonNullable<JSONContent['marks']>[number];

// What the writer around the marks does: text escaped for its marks, a node that is not text, and the delimiters
// of a mark it writes the stock way (inline code takes the whole text of its span to pick its fence).
export interface InlineWriter {
  text(text: string, marks: Mark[]): string;
  node(node: JSONContent, index: number): string;
  open(mark: Mark, spanText: string): string;
  close(mark: Mark, spanText: string): string;
  // Characters standing in for pieces written later; each such piece starts and ends with punctuation.
  standIn(c: string): boolean;
}

interface Stretch {
  text: string;
  marks: Mark[];
}
type Part = Stretch | { node: JSONContent; index: number };
interface Span {
  mark: Mark;
  stretches: number[];
  star?: '*' | '_';
}
type Step = { kind: 'text' | 'node'; at: number } | { kind: 'mark'; opens: boolean; span: Span };
type MarkStep = Step & { kind: 'mark' };

const same = (a: Mark, b: Mark) => a.type === b.type && JSON.stringify(a.attrs ?? {}) === JSON.stringify(b.attrs ?? {});
const holds = (marks: Mark[], mark: Mark) => marks.some((m) => same(m, mark));
const isText = (part: Part): part is Stretch => 'text' in part;
const STARRED = new Set(['bold', 'italic']);
const FLANKING = new Set(['bold', 'italic', 'strike']);
// Of marks that open on the same text and end together, the first listed is outermost; inline code, which holds
// no markup, is always innermost.
const OUTER_FIRST = ['underline', 'strike', 'bold', 'italic'];
const rank = (mark: Mark) => (mark.type === 'code' ? 99 : OUTER_FIRST.indexOf(mark.type));
const BLANK = /\s/u;
const PUNCTUATION = /[\p{P}\p{S}]/u;
export const reference = (c: string) => `&#${c.codePointAt(0)};`;

// Inline code holds no line end, which the reader takes for a blank there: a line end is written outside it.
function parts(content: JSONContent[]): Part[] {
  return joined(content.flatMap((node, index): Part[] => {
    if (node.type !== 'text') return [{ node, index }];
    const marks = node.marks ?? [];
    const text = node.text ?? '';
    if (!text.includes('\n') || !marks.some((mark) => mark.type === 'code')) return [{ text, marks }];
    const plain = marks.filter((mark) => mark.type !== 'code');
    return text.split(/(\n)/).map((piece) => ({ text: piece, marks: piece === '\n' ? plain : marks }));
  }));
}
function joined(all: Part[]): Part[] {
  const out: Part[] = [];
  for (const part of all) {
    const last = out[out.length - 1];
    if (!isText(part)) out.push(part);
    else if (part.text === '') continue;
    else if (last && isText(last) && last.marks.length === part.marks.length && part.marks.every((m) => holds(last.marks, m))) {
      out[out.length - 1] = { ...last, text: last.text + part.text };
    } else out.push(part);
  }
  return out;
}
const firstChar = (text: string) => String.fromCodePoint(text.codePointAt(0)!);
const lastChar = (text: string) => (/[\uDC00-\uDFFF]$/.test(text) && text.length > 1 ? text.slice(-2) : text.slice(-1));

// Marks as nested spans, one after another: at each stretch the marks that end, and those above them that go on,
// close, and the marks not open yet open, the one reaching furthest outermost.
function nest(all: Part[]): Step[] {
  const steps: Step[] = [];
  const stack: Span[] = [];
  const closeFrom = (k: number) => {
    while (stack.length > k) steps.push({ kind: 'mark', opens: false, span: stack.pop()! });
  };
  const reach = (mark: Mark, from: number) => {
    let to = from;
    while (to + 1 < all.length && isText(all[to + 1]) && holds((all[to + 1] as Stretch).marks, mark)) to += 1;
    return to;
  };
  all.forEach((part, at) => {
    if (!isText(part)) {
      closeFrom(0);
      steps.push({ kind: 'node', at });
      return;
    }
    let k = stack.findIndex((span) => !holds(part.marks, span.mark));
    if (k < 0) k = stack.length;
    const opening = part.marks.filter((mark) => !stack.slice(0, k).some((span) => same(span.mark, mark)));
    const code = stack.findIndex((span) => span.mark.type === 'code');
    if (code >= 0 && code < k && opening.some((mark) => mark.type !== 'code')) k = code;
    closeFrom(k);
    part.marks
      .filter((mark) => !stack.some((span) => same(span.mark, mark)))
      .map((mark) => ({ mark, reach: reach(mark, at) }))
      .sort((a, b) => (a.mark.type === 'code' ? 1 : 0) - (b.mark.type === 'code' ? 1 : 0) || b.reach - a.reach || rank(a.mark) - rank(b.mark))
      .forEach(({ mark }) => {
        const span: Span = { mark, stretches: [] };
        stack.push(span);
        steps.push({ kind: 'mark', opens: true, span });
      });
    stack.forEach((span) => span.stretches.push(at));
    steps.push({ kind: 'text', at });
  });
  closeFrom(0);
  return steps;
}

// A delimiter beside a blank does not open or close, so blanks at the edges of a span, also of one opened again,
// are moved outside it; inline code keeps its blanks.
function blanksOut(all: Part[], steps: Step[]): Part[] | null {
  const lead = new Map<number, Mark[]>();
  const trail = new Map<number, Mark[]>();
  for (const step of steps) {
    if (step.kind !== 'mark' || !step.opens || step.span.mark.type === 'code') continue;
    const { stretches, mark } = step.span;
    const first = stretches[0];
    const last = stretches[stretches.length - 1];
    if (BLANK.test((all[first] as Stretch).text[0])) lead.set(first, [...(lead.get(first) ?? []), mark]);
    if (BLANK.test((all[last] as Stretch).text.at(-1)!)) trail.set(last, [...(trail.get(last) ?? []), mark]);
  }
  if (lead.size === 0 && trail.size === 0) return null;
  return all.flatMap((part, at) => {
    if (!isText(part) || (!lead.has(at) && !trail.has(at))) return [part];
    const less = (marks: Mark[], gone: Mark[]) => marks.filter((mark) => !holds(gone, mark));
    const start = part.text.length - part.text.trimStart().length;
    if (start === part.text.length) return [{ text: part.text, marks: less(part.marks, [...(lead.get(at) ?? []), ...(trail.get(at) ?? [])]) }];
    const end = part.text.trimEnd().length;
    return [
      { text: part.text.slice(0, start), marks: less(part.marks, lead.get(at) ?? []) },
      { text: part.text.slice(start, end), marks: part.marks },
      { text: part.text.slice(end), marks: less(part.marks, trail.get(at) ?? []) },
    ].filter((stretch) => stretch.text !== '');
  });
}

// The delimiters between two texts (or a text and a node, or an edge): closings, then openings.
interface Run {
  from: number;
  to: number;
}
function runsOf(steps: Step[]): Run[] {
  const runs: Run[] = [];
  steps.forEach((step, i) => {
    if (step.kind !== 'mark') return;
    const last = runs[runs.length - 1];
    if (last && last.to === i - 1) last.to = i;
    else runs.push({ from: i, to: i });
  });
  return runs;
}

export function writeInline(content: JSONContent[], writer: InlineWriter): string {
  let all = parts(content);
  let steps = nest(all);
  for (let moved = blanksOut(all, steps); moved; moved = blanksOut(all, steps)) {
    all = joined(moved);
    steps = nest(all);
  }

  const runs = runsOf(steps);
  const spanText = (span: Span) => span.stretches.map((at) => (all[at] as Stretch).text).join('');
  const nodes = new Map<number, string>();
  steps.forEach((step) => {
    if (step.kind === 'node') {
      const part = all[step.at] as { node: JSONContent; index: number };
      nodes.set(step.at, writer.node(part.node, part.index));
    }
  });
  chooseStars(steps, runs, all, writer);

  const delimiter = (step: MarkStep) => {
    const { mark, star } = step.span;
    if (star) return mark.type === 'bold' ? star + star : star;
    return step.opens ? writer.open(mark, spanText(step.span)) : writer.close(mark, spanText(step.span));
  };
  const written = steps.map((step) => (step.kind === 'mark' ? delimiter(step) : ''));
  const firstRef = new Set<number>();
  const lastRef = new Set<number>();

  // The character of a step at its edge as written, and whether it is a letter to a delimiter: neither a blank nor
  // punctuation. An edge is a blank.
  const edge = (i: number, atEnd: boolean): string | undefined => {
    const step = steps[i];
    if (!step) return undefined;
    if (step.kind === 'mark') return atEnd ? written[i].at(-1) : written[i][0];
    if (step.kind === 'node') return atEnd ? nodes.get(step.at)!.at(-1) : nodes.get(step.at)![0];
    const text = (all[step.at] as Stretch).text;
    // A reference of the only character stands at both edges.
    const single = text.length === firstChar(text).length;
    if (atEnd ? lastRef.has(step.at) || (single && firstRef.has(step.at)) : firstRef.has(step.at) || (single && lastRef.has(step.at))) return atEnd ? ';' : '&';
    return atEnd ? lastChar(text) : firstChar(text);
  };
  const letter = (c: string | undefined) => c !== undefined && !BLANK.test(c) && !PUNCTUATION.test(c) && !writer.standIn(c);
  const punctuation = (c: string | undefined) => c !== undefined && (PUNCTUATION.test(c) || writer.standIn(c));
  const inCode = (at: number) => (all[at] as Stretch).marks.some((mark) => mark.type === 'code');
  // A delimiter at a run's edge flanks its text where its inner side is no punctuation, or its outer side is no
  // letter; "_" only where its outer side is no letter. Otherwise the letter outside is written as its reference,
  // which is punctuation in turn to the delimiter on its other side: looked at again until nothing changes.
  for (let changed = true; changed;) {
    changed = false;
    for (const run of runs) {
      const ends: [number, number, number][] = [];
      if ((steps[run.from] as MarkStep).opens) ends.push([run.from, run.from - 1, run.from + 1]);
      if (!(steps[run.to] as MarkStep).opens) ends.push([run.to, run.to + 1, run.to - 1]);
      for (const [i, outer, inner] of ends) {
        const step = steps[i] as MarkStep;
        if (!FLANKING.has(step.span.mark.type)) continue;
        const before = outer < i;
        const out = edge(outer, before);
        const needs = letter(out) && (punctuation(edge(inner, !before)) || step.span.star === '_');
        const beside = steps[outer];
        if (!needs || beside?.kind !== 'text' || inCode(beside.at)) continue;
        (before ? lastRef : firstRef).add(beside.at);
        changed = true;
      }
    }
  }

  return steps.map((step, i) => {
    if (step.kind === 'node') return nodes.get(step.at)!;
    if (step.kind === 'mark') return written[i];
    let { text } = all[step.at] as Stretch;
    const head = firstRef.has(step.at) ? firstChar(text) : '';
    text = text.slice(head.length);
    const tail = lastRef.has(step.at) && text !== '' ? lastChar(text) : '';
    text = text.slice(0, text.length - tail.length);
    const { marks } = all[step.at] as Stretch;
    return (head && reference(head)) + (text !== '' ? writer.text(text, marks) : '') + (tail && reference(tail));
  }).join('');
}

// Bold and italic take "*" or "_" so that a span of one and a span of the other that touch or lie one inside the
// other never share a character: the reader then matches each delimiter with its own, the delimiters of one
// character touching none of the other. Bold and italic alternate along such spans, so each group of them has two
// ways to be written; the one taken costs fewer references, a "_" beside a letter outside needing one. A span
// holding a web address with "_" in it, or ending in one, keeps "*" where it can: the address takes its characters
// as written.
function chooseStars(steps: Step[], runs: Run[], all: Part[], writer: InlineWriter) {
  const spans: Span[] = [];
  const linked = new Map<Span, Set<Span>>();
  const link = (a: Span, b: Span) => {
    linked.get(a)!.add(b);
    linked.get(b)!.add(a);
  };
  const open: Span[] = [];
  for (const step of steps) {
    if (step.kind !== 'mark' || !STARRED.has(step.span.mark.type)) continue;
    if (!step.opens) {
      open.splice(open.indexOf(step.span), 1);
      continue;
    }
    spans.push(step.span);
    linked.set(step.span, new Set());
    open.forEach((outer) => link(outer, step.span));
    open.push(step.span);
  }
  if (spans.length === 0) return;
  const cost = new Map<Span, number>(spans.map((span) => [span, 0]));
  const letter = (c: string | undefined) => c !== undefined && !BLANK.test(c) && !PUNCTUATION.test(c) && !writer.standIn(c);
  const textEdge = (i: number, atEnd: boolean) => {
    const step = steps[i];
    if (step?.kind !== 'text') return undefined;
    const { text } = all[step.at] as Stretch;
    return atEnd ? lastChar(text) : firstChar(text);
  };
  for (const run of runs) {
    for (let i = run.from; i <= run.to; i++) {
      const step = steps[i] as MarkStep;
      if (!STARRED.has(step.span.mark.type)) continue;
      const next = steps[i + 1];
      if (i < run.to && next.kind === 'mark' && STARRED.has(next.span.mark.type)) link(step.span, next.span);
      if ((i === run.from && step.opens && letter(textEdge(i - 1, true))) || (i === run.to && !step.opens && letter(textEdge(i + 1, false)))) {
        cost.set(step.span, cost.get(step.span)! + 1);
      }
    }
  }
  // An address reads "_" in it or right after it as its own.
  const TOO_COSTLY = 1000;
  for (const span of spans) {
    const last = span.stretches[span.stretches.length - 1];
    const unsafe = span.stretches.some((at) => {
      const { text, marks } = all[at] as Stretch;
      return !marks.some((mark) => mark.type === 'code') && addressesIn(text).some(({ start, end }) => text.slice(start, end).includes('_') || (at === last && end === text.length));
    });
    if (unsafe) cost.set(span, TOO_COSTLY);
  }
  const done = new Set<Span>();
  for (const start of spans) {
    if (done.has(start)) continue;
    const group: Span[] = [];
    for (const queue = [start]; queue.length > 0;) {
      const span = queue.pop()!;
      if (done.has(span)) continue;
      done.add(span);
      group.push(span);
      queue.push(...linked.get(span)!);
    }
    // "_" for italic, or for bold; a single span takes "*" unless "_" costs nothing more.
    const underscored = (type: string) => group.filter((span) => span.mark.type === type).reduce((sum, span) => sum + cost.get(span)!, 0);
    const italic = underscored('italic');
    const bold = underscored('bold');
    const lone = group.length === 1;
    const underscore = lone ? '' : bold < italic ? 'bold' : 'italic';
    group.forEach((span) => {
      span.star = span.mark.type === underscore ? '_' : '*';
    });
  }
}
