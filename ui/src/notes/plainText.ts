import type { NoteRow } from '../lib/bridge';
import { WRITTEN_ENTITIES, WRITTEN_ENTITY } from './source';

const PICTURE = /!\[[^\]]*\]\(blimg:[0-9a-f]{64}\)/g;
const FENCE = /^```[^\n]*\n?/gm;
const HEADING = /^\s{0,3}#{1,6}\s+/gm;
const QUOTE = /^\s*>\s?/gm;
const TICKED = /^(\s*)[-*+]\s+\[[xX]\]\s+/gm;
const OPEN_TASK = /^(\s*)[-*+]\s+\[ \]\s+/gm;
const BULLET = /^(\s*)[-*+]\s+/gm;
const DOUBLE_MARKS = /\*\*|__|~~|`/g;
const EMPHASIS = /(^|[^\\])[*_](?=\S)([^*_\n]+?)[*_](?!\w)/gm;
const ESCAPE = /\\([\\`*_{}[\]()#+\-.!~>|])/g;
// Escaped characters are ASCII; each is held as the private-use character this far above it.
const HELD = 0xf0000;
const HELD_CHAR = /[\u{F0000}-\u{F007F}]/gu;
// The references the editor writes, and any numeric one: the editor writes one for a letter beside an emphasis
// mark that would not read as one otherwise.
const REFERENCE = new RegExp(`${WRITTEN_ENTITY.source}|&#[0-9]{1,7};|&#[xX][0-9a-fA-F]{1,6};`, 'g');

function referenced(reference: string): string {
  const written = WRITTEN_ENTITIES[reference];
  if (written !== undefined) return written;
  const hex = reference[2] === 'x' || reference[2] === 'X';
  const code = parseInt(reference.slice(hex ? 3 : 2, -1), hex ? 16 : 10);
  // As a Markdown reader takes them: what is no character reads as the replacement character.
  return code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ? '\ufffd' : String.fromCodePoint(code);
}

// The text a note reads as in the list: the Markdown marks are taken out so the preview shows words, and the
// symbols that stand for pictures, ticks and bullets keep the shape of the note recognisable. An escaped character
// is text, not a mark: it is held aside as a private-use character while the marks go, then put back. The
// references the editor writes for "&", "<", ">", leading blanks and letters beside a mark read as those
// characters, as the editor shows them; its line break in a heading ("<br>") breaks the line, and its mark of an empty line ("&nbsp;") is blank.
export function notePlainText(body: string): string {
  return body
    .replace(ESCAPE, (_escape, char: string) => String.fromCodePoint(HELD + char.charCodeAt(0)))
    .replace(PICTURE, '\u{1F5BC}')
    .replace(FENCE, '')
    .replace(HEADING, '')
    .replace(QUOTE, '')
    .replace(TICKED, '$1\u2611 ')
    .replace(OPEN_TASK, '$1\u2610 ')
    .replace(BULLET, '$1\u2022 ')
    .replace(DOUBLE_MARKS, '')
    .replace(EMPHASIS, '$1$2')
    .replace(HELD_CHAR, (held) => String.fromCharCode(held.codePointAt(0)! - HELD))
    .replace(/<br>/g, '\n')
    .replace(/&nbsp;/g, '\u00a0')
    .replace(REFERENCE, referenced);
}

export interface NoteHeading {
  heading: string;
  preview: string;
}

// A row shows its heading on one line and two lines of preview: the lines below them, and the rest of a line
// longer than the widest window shows, are left out, so a long note costs a row no more than a short one. Every
// mark the reduction takes out lies within one line, so reducing the first lines alone reads as the whole would.
const PREVIEW_LINES = 2;
const LINE_CHARS = 400;
// A line is cut before its reduction too, with room for the marks that shrink to a symbol or to nothing. The core
// cuts the lines it sends a row at the same length (bl_notes kRowLineUnits).
const RAW_LINE_CHARS = 4 * LINE_CHARS;

function cut(text: string, length: number): string {
  if (text.length <= length) return text;
  // A character outside the basic plane is two code units; it is not cut in half.
  const end = /[\uD800-\uDBFF]/.test(text[length - 1]) ? length - 1 : length;
  return text.slice(0, end);
}

// The first `count` lines of the note's text that are not blank.
function firstLines(body: string, count: number): string[] {
  const lines: string[] = [];
  for (let start = 0; start < body.length && lines.length < count;) {
    const stop = body.indexOf('\n', start);
    const end = stop === -1 ? body.length : stop;
    for (const line of notePlainText(cut(body.slice(start, end), RAW_LINE_CHARS)).split('\n')) {
      if (line.trim() !== '' && lines.length < count) lines.push(cut(line, LINE_CHARS));
    }
    start = end + 1;
  }
  return lines;
}

// A note with a title is headed by it; otherwise its first non-blank line stands in for one. The core sends a row
// the body's first lines, each cut where `firstLines` cuts it, up to the third that reads as text.
export function noteHeading(row: Pick<NoteRow, 'title' | 'bodyStart'>): NoteHeading {
  if (row.title.trim() !== '') return { heading: row.title, preview: firstLines(row.bodyStart, PREVIEW_LINES).join('\n') };
  const [heading = '', ...preview] = firstLines(row.bodyStart, 1 + PREVIEW_LINES);
  return { heading, preview: preview.join('\n') };
}
