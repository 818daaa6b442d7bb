import { describe, expect, it } from 'vitest';
import { noteHeading, notePlainText } from './plainText';
import rowStartCases from './rowStart.cases.json';

const HASH = 'ab'.repeat(32);

describe('notePlainText', () => {
  it.each([
    ['a picture reference', `see ![](blimg:${HASH}) here`, 'see \u{1F5BC} here'],
    ['an outside picture stays as written', '![x](https://e.org/a.png)', '![x](https://e.org/a.png)'],
    ['a code fence', '```js\nlet a = 1;\n```\nafter', 'let a = 1;\nafter'],
    ['headings', '# One\n   ### Three\n####### seven', 'One\nThree\n####### seven'],
    ['quotes', '> said\n  >also', 'said\nalso'],
    ['ticked and open tasks', '- [x] done\n  * [X] nested\n+ [ ] open', '\u2611 done\n  \u2611 nested\n\u2610 open'],
    ['bullets keep their indentation', '- a\n    + b', '\u2022 a\n    \u2022 b'],
    ['strong, strike and code marks', '**bold** __b__ ~~gone~~ `x`', 'bold b gone x'],
    ['single emphasis', '*it* and _also_ here', 'it and also here'],
    ['snake_case is not emphasis', 'a_b_c', 'a_b_c'],
    ['escaped characters', '\\*not\\* \\# \\\\ \\a', '*not* # \\ \\a'],
    ['escaped marks are text', '\\`\\`\\`three\\`\\`\\` \\*\\*b\\*\\*\n\\# no heading\n\\- no bullet',
      '```three``` **b**\n# no heading\n- no bullet'],
    ['the references the editor writes', '50% of &lt;b&gt; &amp;amp; &#32;&#9;x', '50% of <b> &amp;  \tx'],
    ['letters the editor writes beside a mark', 'これ&#12399;**「重要」**&#12391;す。 **Note:**&#114;ead &#x1F600; &#0;', 'これは「重要」です。 Note:read \u{1F600} \ufffd'],
    ['the editor\'s line break and empty marks', '## one<br>two\n\n- &nbsp;\n- &amp;nbsp; &lt;br&gt;', 'one\ntwo\n\n\u2022 \u00a0\n\u2022 &nbsp; <br>'],
    ['named references other than the editor\'s stay as written', '&copy; 2024 &mdash; &#x41;', '&copy; 2024 &mdash; A'],
  ])('%s', (_name, body, plain) => {
    expect(notePlainText(body)).toBe(plain);
  });
});

describe('noteHeading', () => {
  it.each([
    ['a title heads the note and its lines preview it', { title: 'Shop', body: 'milk\n\n  \neggs' },
      { heading: 'Shop', preview: 'milk\neggs' }],
    ['the first line heads a note without title', { title: '', body: '# Plan\n\nstep one\nstep two' },
      { heading: 'Plan', preview: 'step one\nstep two' }],
    ['a title of spaces is no title', { title: '   ', body: 'first\nsecond' },
      { heading: 'first', preview: 'second' }],
    ['a note of one picture', { title: '', body: `![](blimg:${HASH})` }, { heading: '\u{1F5BC}', preview: '' }],
    ['a blank note has an empty heading', { title: '', body: '\n \n' }, { heading: '', preview: '' }],
    ['empty lines the editor marks are blank', { title: '', body: '&nbsp;\n\n&nbsp;\n\nfirst\n\n- &nbsp;' },
      { heading: 'first', preview: '\u2022 \u00a0' }],
    ['a ticked item', { title: '', body: 'x\n- [x] done' }, { heading: 'x', preview: '\u2611 done' }],
    ['a long note previews the two lines a row shows', { title: '', body: '# a\n\nb\n\n**c**\nd\ne' },
      { heading: 'a', preview: 'b\nc' }],
    ['a titled long note too', { title: 'T', body: 'a\nb\nc' }, { heading: 'T', preview: 'a\nb' }],
    ['a line is cut past what the widest row shows', { title: '', body: `${'x'.repeat(1000)}\n${'y'.repeat(5000)}` },
      { heading: 'x'.repeat(400), preview: 'y'.repeat(400) }],
    ['a cut keeps a character outside the basic plane whole', { title: '', body: `${'x'.repeat(399)}\u{1F600}` },
      { heading: 'x'.repeat(399), preview: '' }],
    ['the editor\'s line break in a heading still starts the preview', { title: '', body: '## one<br>two\nthree' },
      { heading: 'one', preview: 'two\nthree' }],
  ])('%s', (_name, { title, body }, expected) => {
    expect(noteHeading({ title, bodyStart: body })).toEqual(expected);
  });
});

// A text of the table the core's tests hold its cut to: strings joined, a number repeating the string before it
// that many times in all.
type Spec = string | (string | number)[];
const textOf = (spec: Spec) => typeof spec === 'string' ? spec : spec.reduce<{ text: string; last: string }>(
  ({ text, last }, piece) => typeof piece === 'string'
    ? { text: text + piece, last: piece } : { text: text + last.repeat(piece - 1), last },
  { text: '', last: '' }).text;

describe('a row from the start of the body the core sends', () => {
  it.each((rowStartCases as { name: string; body: Spec; start: Spec }[]).map((c) => [c.name, c]))(
    '%s reads as from the whole body',
    (_name, c) => {
      const body = textOf(c.body);
      const start = textOf(c.start);
      for (const title of ['', 'Title']) {
        expect(noteHeading({ title, bodyStart: start })).toEqual(noteHeading({ title, bodyStart: body }));
      }
    },
  );
});
