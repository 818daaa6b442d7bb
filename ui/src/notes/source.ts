import { Node, mergeAttributes } from '@tiptap/core';
import { Lexer, Marked, Tokenizer, type MarkedOptions, type Token, type Tokens, type TokensList, type marked } from 'marked';

// Markdown the editor has no node for (raw HTML, comments, links, autolinks, entities, tables, reference
// definitions, deeper headings) is read as its own source text and written back byte for byte, so opening and
// saving a note never drops or reshapes what the user wrote there.
const SOURCE = 'noteSource';
const SOURCE_BLOCK = 'noteSourceBlock';

// The references the writer itself makes (an escaped "&", "<" or ">", and the leading blanks of a line) read back
// as the text they stand for; every other one is kept as written.
const ENTITY = /&(?:#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{0,31});/g;
export const WRITTEN_ENTITIES: Readonly<Record<string, string>> = {
  '&amp;': '&', '&lt;': '<', '&gt;': '>', '&#32;': ' ', '&#9;': '\t', '&#160;': '\u00a0',
};
const WRITTEN = new Set(Object.keys(WRITTEN_ENTITIES));
// Any of them in a text; the references hold no character a pattern reads as a mark.
export const WRITTEN_ENTITY = new RegExp([...WRITTEN].join('|'), 'g');

const EMPTY_MARK = '&nbsp;';

// The web address the reader links at the start of a text ("" for none), and the punctuation after it up to the
// next blank, which the reader leaves out of the address as the end of a sentence.
const GFM = Lexer.rules.inline.gfm as unknown as { url: RegExp; _backpedal: RegExp };
function readAddress(text: string): { address: string; after: string } {
  const whole = GFM.url.exec(text)?.[0] ?? '';
  if (!/^(?:(?:https?|ftp):\/\/|www\.)/i.test(whole)) return { address: '', after: '' };
  let address = whole;
  let before: string;
  do {
    before = address;
    address = GFM._backpedal.exec(address)?.[0] ?? '';
  } while (before !== address);
  return { address, after: whole.slice(address.length) };
}

// Each web address the reader links in a text, with where it starts and where the punctuation after it ends.
const ADDRESS_START = /(?:https?|ftp):\/\/|www\./gi;
export function addressesIn(text: string): { start: number; end: number; address: string }[] {
  const found: { start: number; end: number; address: string }[] = [];
  let last = 0;
  for (const { index } of text.matchAll(ADDRESS_START)) {
    if (index < last) continue;
    const { address, after } = readAddress(text.slice(index));
    if (address === '') continue;
    last = index + address.length + after.length;
    found.push({ start: index, end: last, address });
  }
  return found;
}

const source = (raw: string): Token => ({ type: SOURCE, raw, text: raw }) as Token;

function splitEntities(token: Tokens.Text): Token[] {
  // Looking for a reference costs, on the engine of the pages, more than the rest of reading the text.
  if (!token.text.includes('&')) return [token];
  const parts: Token[] = [];
  let last = 0;
  for (const match of token.text.matchAll(ENTITY)) {
    if (WRITTEN.has(match[0])) continue;
    if (match.index > last) parts.push({ type: 'text', raw: token.text.slice(last, match.index), text: token.text.slice(last, match.index) });
    parts.push(source(match[0]));
    last = match.index + match[0].length;
  }
  if (last === 0) return [token];
  if (last < token.text.length) parts.push({ type: 'text', raw: token.text.slice(last), text: token.text.slice(last) });
  return parts;
}

// A bare address is linked by the reader but stays editable text; a link written with brackets or angle brackets
// is kept as it was written.
function keepInline(token: Token): Token[] {
  switch (token.type) {
    case 'html':
      return [source(token.raw)];
    case 'link':
      return /^[[<]/.test(token.raw) ? [source(token.raw)] : [token];
    case 'text':
      return 'tokens' in token && token.tokens ? [token] : splitEntities(token as Tokens.Text);
    default:
      return [token];
  }
}

// The writer puts a letter just outside emphasis as its numeric reference where the emphasis would not be read
// without it, and the first letter of a web address the reader would run into the markup after it, so that it is
// read as text; the reference is that letter.
const EMPHASIS = new Set(['em', 'strong', 'del']);
const NUMERIC = /&#(?:[0-9]{1,7}|[xX][0-9a-fA-F]{1,6});/;
const OUTER_BEFORE = new RegExp(`${NUMERIC.source}$`);
const OUTER_AFTER = new RegExp(`^${NUMERIC.source}`);
const ADDRESS_OPENING = /^(?:(?:https?|ftp):\/\/|www\.)/i;
const ADDRESS_LETTER = new RegExp(`${NUMERIC.source}(?=(?:ttps?|tp):\\/\\/|ww\\.)`, 'gi');
const decodeNumeric = (ref: string) =>
  String.fromCodePoint(ref[2] === 'x' || ref[2] === 'X' ? parseInt(ref.slice(3, -1), 16) : parseInt(ref.slice(2, -1), 10));
// Inside emphasis, the edges of its text stand beside its delimiters, as a letter beyond the next mark's delimiter
// does where the two are stars and make one run.
function readFlanking(token: Token, i: number, tokens: Token[], inEmphasis: boolean): Token {
  if (token.type !== 'text' || ('tokens' in token && token.tokens)) return token;
  let text = (token as Tokens.Text).text;
  if (EMPHASIS.has(tokens[i + 1]?.type ?? '') || (inEmphasis && i === tokens.length - 1)) text = text.replace(OUTER_BEFORE, decodeNumeric);
  if (EMPHASIS.has(tokens[i - 1]?.type ?? '') || (inEmphasis && i === 0)) text = text.replace(OUTER_AFTER, decodeNumeric);
  text = text.replace(ADDRESS_LETTER, (ref, at: number, whole: string) => {
    const letter = decodeNumeric(ref);
    return ADDRESS_OPENING.test(letter + whole.slice(at + ref.length)) ? letter : ref;
  });
  return text === (token as Tokens.Text).text ? token : { ...token, text } as Token;
}

function keepBlock(token: Token): Token {
  const kept = token.type === 'html' || token.type === 'table' || token.type === 'def' ||
    (token.type === 'heading' && (token as Tokens.Heading).depth > 3);
  return kept ? ({ type: SOURCE_BLOCK, raw: token.raw, text: token.raw.replace(/\n+$/, '') } as Token) : token;
}

// The lexer hands its token lists back filled in place, so they are rewritten in place too.
const replaceAll = (tokens: Token[], kept: Token[]) => {
  tokens.splice(0, tokens.length, ...kept);
  return tokens;
};

// The engine of the pages runs a pattern that opens with "^" at every position of the text until its end, though it
// can only match at the first: each rule the reader tries at a block or a piece of text then costs the length of the
// rest of the note, which made a note of thousands of lines take seconds to open. Each such rule is matched only
// where it stands instead, which means the same.
class AtStart extends RegExp {
  override exec(text: string): RegExpExecArray | null {
    this.lastIndex = 0;
    return super.exec(text);
  }
}
type Rules = Record<string, unknown>;
const atStart = new WeakMap<Rules, Rules>();
function anchored(rules: Rules): Rules {
  let kept = atStart.get(rules);
  if (!kept) {
    kept = Object.fromEntries(Object.entries(rules).map(([name, rule]) =>
      [name, rule instanceof RegExp && rule.source.startsWith('^') && !/[gmy]/.test(rule.flags) ? new AtStart(rule.source, `${rule.flags}y`) : rule]));
    atStart.set(rules, kept);
  }
  return kept;
}

// The reader's own rules for "*" and "**" count "~" as a letter beside them, so "*a)*~~b~~" or "~~*(a)*~~" was
// not emphasis; Markdown counts it as punctuation there, as it does beside "_", and so does the reader here.
const COMMON = Lexer.rules.inline.normal as unknown as Rules;
const withCommonStars = (rules: Rules): Rules =>
  rules.emStrongRDelimAst === COMMON.emStrongRDelimAst
    ? rules
    : { ...rules, emStrongLDelim: COMMON.emStrongLDelim, emStrongRDelimAst: COMMON.emStrongRDelimAst };
const commonStars = new WeakMap<Rules, Rules>();

// Before reading a text, the reader blanks out its links, inline code and tags in a copy, where emphasis looks for
// its closing delimiter. Where the text holds no delimiter, or nothing to blank, the copy cannot change what is read,
// and nothing is looked for. The reader's pattern for them, with a lookbehind and backreferences, runs slowly on the
// engine of the pages (a fifth of reading a large note); what it matches is found by hand instead, each part as
// the pattern reads it: a link "[label](destination)", code, a tag.
class MaskWhereRead extends RegExp {
  override exec(text: string): RegExpExecArray | null {
    if (this.lastIndex === 0 && !(DELIMITER.test(text) && MASKED_START.test(text))) return null;
    for (MASKED_START_AT.lastIndex = this.lastIndex; MASKED_START_AT.test(text);) {
      const at = MASKED_START_AT.lastIndex - 1;
      const end = maskedEnd(text, at);
      if (end < 0) continue;
      this.lastIndex = end;
      return Object.assign([text.slice(at, end)], { index: at, input: text }) as RegExpExecArray;
    }
    this.lastIndex = 0;
    return null;
  }
}
const DELIMITER = /[*_~]/;
const MASKED_START = /[[`<]/;
const MASKED_START_AT = /[[`<]/g;
const [BACKTICK, OPEN_BRACKET, CLOSE_BRACKET, OPEN_PAREN, CLOSE_PAREN, BACKSLASH, LESS, GREATER, SPACE] =
  [...'`[]()\\<> '].map((c) => c.charCodeAt(0));

// Where what is blanked from a "[", "`" or "<" ends, or -1 where nothing is.
function maskedEnd(text: string, at: number): number {
  const c = text.charCodeAt(at);
  if (c === OPEN_BRACKET) return linkEnd(text, at);
  if (c === LESS) return tagEnd(text, at);
  return at > 0 && text.charCodeAt(at - 1) === BACKTICK ? -1 : codeEnd(text, at, true);
}

const runEnd = (text: string, at: number) => {
  while (text.charCodeAt(at) === BACKTICK) at += 1;
  return at;
};
// Code opens with the whole run of backticks at `at` and closes at the next run, which must be as long. Code in
// the text closes, as Markdown reads it, at the next run as long past runs of other lengths ("`` a` ``"): the
// reader's pattern took only code holding no backtick, and then paired the close of such code with the next
// code's opening, blanking the delimiter between ("**`` a` ``**`` ` ``" was no bold).
function codeEnd(text: string, at: number, pastOtherRuns = false): number {
  const open = runEnd(text, at);
  for (let close = text.indexOf('`', open); close >= 0;) {
    const end = runEnd(text, close);
    if (end - close === open - at) return end;
    if (!pastOtherRuns) return -1;
    close = text.indexOf('`', end);
  }
  return -1;
}

// A label holds no bracket outside code; the destination holds escapes and one level of parentheses.
function linkEnd(text: string, at: number): number {
  let i = at + 1;
  for (let c = text.charCodeAt(i); c !== CLOSE_BRACKET; c = text.charCodeAt(i)) {
    if (i >= text.length || c === OPEN_BRACKET) return -1;
    i = c === BACKTICK ? codeEnd(text, i) : i + 1;
    if (i < 0) return -1;
  }
  if (text.charCodeAt(i + 1) !== OPEN_PAREN) return -1;
  for (i += 2; i < text.length;) {
    const c = text.charCodeAt(i);
    if (c === CLOSE_PAREN) return i + 1;
    if (c === OPEN_PAREN) {
      i = innerEnd(text, i + 1);
      if (i < 0) return -1;
    } else i += c === BACKSLASH ? 2 : 1;
  }
  return -1;
}
// The end of parentheses within a destination, from the character after their opening one.
function innerEnd(text: string, i: number): number {
  while (i < text.length) {
    const c = text.charCodeAt(i);
    if (c === CLOSE_PAREN) return i + 1;
    if (c === OPEN_PAREN) return -1;
    i += c === BACKSLASH ? 2 : 1;
  }
  return -1;
}

// A tag is "<" not followed by a blank, up to the first ">" before any other "<".
function tagEnd(text: string, at: number): number {
  if (text.charCodeAt(at + 1) === SPACE) return -1;
  for (let i = at + 1; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c === GREATER) return i + 1;
    if (c === LESS) return -1;
  }
  return -1;
}
const withMaskWhereRead = (rules: Rules): Rules => {
  const skip = rules.blockSkip as RegExp;
  return { ...rules, blockSkip: new MaskWhereRead(skip.source, skip.flags) };
};

// A list makes the patterns for its items' lines anew for each item, from the item's indent; they hold no state,
// so each is made once per indent.
const madeOnce = new WeakMap<Rules, Rules>();
function madeOncePerArgument(rules: Rules): Rules {
  let kept = madeOnce.get(rules);
  if (!kept) {
    kept = Object.fromEntries(Object.entries(rules).map(([name, rule]) => {
      if (typeof rule !== 'function') return [name, rule];
      const made = new Map<unknown, RegExp>();
      const make = rule as (argument: unknown) => RegExp;
      return [name, (argument: unknown) => made.get(argument) ?? made.set(argument, make(argument)).get(argument)];
    }));
    madeOnce.set(rules, kept);
  }
  return kept;
}

class NoteLexer extends Lexer {
  constructor(options?: MarkedOptions) {
    super(options);
    const tokenizer = (this as unknown as { tokenizer: { rules: { block: Rules; inline: Rules; other: Rules } } }).tokenizer;
    const { rules } = tokenizer;
    let inline = commonStars.get(rules.inline);
    if (!inline) commonStars.set(rules.inline, (inline = withMaskWhereRead(withCommonStars(rules.inline))));
    tokenizer.rules = { ...rules, block: anchored(rules.block), inline: anchored(inline), other: madeOncePerArgument(rules.other) };
  }

  override blockTokens(src: string, tokens?: Token[], lastParagraphClipped?: boolean): Token[];
  override blockTokens(src: string, tokens?: TokensList, lastParagraphClipped?: boolean): TokensList;
  override blockTokens(src: string, tokens: Token[] = [], lastParagraphClipped?: boolean): Token[] {
    const out = super.blockTokens(src, tokens, lastParagraphClipped) as Token[];
    return replaceAll(out, out.map(keepBlock));
  }

  // Set while emphasis reads its own text.
  emphasis = false;

  override inlineTokens(src: string, tokens: Token[] = []): Token[] {
    const inEmphasis = this.emphasis;
    this.emphasis = false;
    const out = super.inlineTokens(src, tokens);
    // A text of nothing but "&nbsp;" is how the writer marks an empty paragraph or list item.
    if (out.length === 1 && out[0].type === 'text' && out[0].raw.trim() === EMPTY_MARK) return out;
    return replaceAll(out, out.map((token, i) => readFlanking(token, i, out, inEmphasis)).flatMap(keepInline));
  }
}

// Some rules of the reader cost, on the engine of the pages, the length of the rest of the text each time they
// are tried, which is at every block or piece of text: a note of thousands of lines took seconds to minutes to
// open. Each is tried only where what it reads can start, as its own pattern demands. A second definition of the
// same label, which the reader drops, is kept under a label of its own.
const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+) *(?:\n|$)/;
class NoteTokenizer extends Tokenizer {
  override emStrong(src: string, masked: string, prevChar?: string) {
    return this.readingEmphasis(() => super.emStrong(src, masked, prevChar));
  }

  override del(src: string, masked: string, prevChar?: string) {
    return this.readingEmphasis(() => super.del(src, masked, prevChar));
  }

  private readingEmphasis<T>(read: () => T): T {
    const lexer = this.lexer as unknown as NoteLexer;
    lexer.emphasis = true;
    try {
      return read();
    } finally {
      lexer.emphasis = false;
    }
  }

  override def(src: string) {
    const token = super.def(src);
    if (!token) return token;
    const links = this.lexer.tokens.links;
    let tag = token.tag;
    while (links[tag]) tag += '\u0000';
    return { ...token, tag };
  }

  override hr(src: string) {
    return /^ {0,3}[-_*]/.test(src) ? super.hr(src) : undefined;
  }

  override blockquote(src: string) {
    return /^ {0,3}>/.test(src) ? super.blockquote(src) : undefined;
  }

  override html(src: string) {
    return /^ {0,3}</.test(src) ? super.html(src) : undefined;
  }

  // A table's second line is its row of column marks. A table is kept as its source, so the text of its cells is
  // not read.
  override table(src: string) {
    const second = src.indexOf('\n') + 1;
    if (second === 0 || !/^ {0,3}[|:-]/.test(src.slice(second, second + 4))) return undefined;
    const queue = this.lexer.inlineQueue;
    const queued = queue.length;
    const token = super.table(src);
    queue.length = queued;
    return token;
  }

  // A bare address starts with its scheme or "www.", a mail address with the name before its "@".
  override url(src: string) {
    return /^(?:(?:https?|ftp):\/\/|www\.)/i.test(src) || /^[\w.+-]+@/.test(src) ? super.url(src) : undefined;
  }

  // An underlined heading has its underline before the first blank line.
  override lheading(src: string) {
    const blank = src.search(/\n[ \t]*\n/);
    return SETEXT_UNDERLINE.test(blank < 0 ? src : src.slice(0, blank + 1)) ? super.lheading(src) : undefined;
  }
}

// A reader of its own for each editor, so the tokenizers the editor adds do not pile up on the shared one. The
// editor asks for the shape of the module's default instance, of which it uses what an instance has.
export function noteMarked(): typeof marked {
  const reader = new Marked();
  reader.setOptions({ tokenizer: new NoteTokenizer() });
  reader.Lexer = NoteLexer as typeof Lexer;
  reader.lexer = (src, options) => new NoteLexer(options ?? reader.defaults).lex(src);
  return reader as unknown as typeof marked;
}

// Inline source is shown as it is written and moves as one piece.
export const SourceText = Node.create({
  name: 'sourceText',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  addAttributes() {
    return {
      text: {
        default: '',
        parseHTML: (element) => element.getAttribute('data-source') ?? '',
        renderHTML: (attributes) => ({ 'data-source': attributes.text }),
      },
    };
  },
  parseHTML() {
    return [{ tag: 'span[data-source]' }];
  },
  renderHTML({ node, HTMLAttributes }) {
    return ['span', mergeAttributes(HTMLAttributes, { class: 'note-source' }), String(node.attrs.text)];
  },
  renderText: ({ node }) => String(node.attrs.text),
  markdownTokenName: SOURCE,
  parseMarkdown: (token, helpers) => helpers.createNode('sourceText', { text: token.raw }),
  renderMarkdown: (node) => String(node.attrs?.text ?? ''),
});

// Block source stays editable, as plain text that is written out just as it stands.
export const SourceBlock = Node.create({
  name: 'sourceBlock',
  group: 'block',
  content: 'text*',
  marks: '',
  code: true,
  defining: true,
  parseHTML() {
    return [{ tag: 'div[data-source-block]', preserveWhitespace: 'full' }];
  },
  renderHTML({ HTMLAttributes }) {
    return ['div', mergeAttributes(HTMLAttributes, { 'data-source-block': '', class: 'note-source-block' }), 0];
  },
  markdownTokenName: SOURCE_BLOCK,
  parseMarkdown: (token, helpers) =>
    helpers.createNode('sourceBlock', undefined, token.text ? [helpers.createTextNode(token.text)] : []),
  renderMarkdown: (node) => (node.content ?? []).map((child) => child.text ?? '').join(''),
});
