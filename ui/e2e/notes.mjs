// End-to-end check of the notes tab in the real program: a note written in the editor with a picture pasted into
// it, found again by search, and both still there after the program was started again on the same data; a note of
// each kind of block opened from the list, edited and saved; a long log pasted into a code block; the list in Hindi
// and Arabic; a Japanese word inside a sentence and a name inside a compiler flag found by search.
//
//   node ui/e2e/notes.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes notes-tab, notes-editor and quick-note screenshots,
// light and dark, and the Hindi and Arabic ones into ARTIFACT_DIR. The quick-note popup is driven the same way,
// through its own page.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { INVOKE, checker, eventually, removeHome, scriptArgs, switchToLabel, tabsShown, windowRect, withProgram } from './harness.mjs';
import { encodePng } from './xwd-png.mjs';

const { launcher, artifacts } = scriptArgs('notes.mjs');

// A small orange square: the picture pasted into the note.
const squarePng = (size) => encodePng(size, size, Buffer.from(Array(size * size).fill([240, 150, 20]).flat()));

const PASTE_PICTURE = `
  const [base64] = arguments;
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const data = new DataTransfer();
  data.items.add(new File([bytes], 'square.png', { type: 'image/png' }));
  const target = document.querySelector('.note-rich');
  target.focus();
  target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
`;
const EDITOR_CLOSED = "return document.querySelector('.note-dialog') === null;";
const POPUP_SHOWN = "return document.querySelector('.quicknote textarea') !== null;";
const ROW_HEADINGS = `return [...document.querySelectorAll('.note-row .note-heading')].map((h) => h.textContent);`;
const PICTURE_SHOWN = `
  const img = document.querySelector('.note-rich img[data-src^="blimg:"]');
  return img !== null && (img.getAttribute('src') ?? '').startsWith('data:image/');
`;

// Every window of the program is a page of the session; the popup is the one whose label says so.
async function switchToPopup(page) {
  const main = await page.currentWindow();
  const shown = await page.executeAsync(INVOKE, ['app_show', { target: 'quick-note' }]);
  if (!shown.ok) throw new Error(`app_show: ${JSON.stringify(shown.error)}`);
  await switchToLabel(page, 'note-popup');
  return main;
}

// The popup as the X server shows it: its top edge is drawn in the notes colour, which is all a check needs to see
// that the page reached the screen (a window the server does not show reads as black there).
const NOTES_YELLOW = [255, 214, 10];
async function popupOnScreen(page, name) {
  const rect = windowRect('Quick note');
  return eventually('the popup on the screen', async () => {
    const shot = await page.screenshot(name);
    const [r, g, b] = shot.rgb(rect.x + Math.floor(rect.width / 2), rect.y + 1);
    return r === NOTES_YELLOW[0] && g === NOTES_YELLOW[1] && b === NOTES_YELLOW[2];
  });
}

// A note of each kind of block, as the editor writes it, with what a letter typed at the end of its text makes of
// it and an element the editor must show for it.
const BLOCKS = [
  ['Headings', '# Plan\n\n## Steps\n\n### Last', '# Plan\n\n## Steps\n\n### Last!', 'h3'],
  ['Bullets', '- milk\n- eggs\n  - brown', '- milk\n- eggs\n  - brown!', 'ul ul li'],
  ['Numbers', '1. one\n2. two', '1. one\n2. two!', 'ol li'],
  ['Tasks', '- [ ] call\n- [x] paid', '- [ ] call\n- [x] paid!', 'ul[data-type="taskList"] li[data-checked="true"]'],
  ['Code', '```sh\nmake\n```', '```sh\nmake!\n```', 'pre code'],
  ['Quote', '> said so', '> said so!', 'blockquote'],
];
// Texts stored by the quick note as typed, each with what the editor shows of it once edited and opened again.
const KEPT = [
  ['Ticket <JIRA-123> is blocked', 'Ticket <JIRA-123> is blocked!'],
  ['Fix the <script> loader', 'Fix the <script> loader!'],
  ['<!-- rotate the key -->', '<!-- rotate the key -->!'],
  ['See [the docs](https://example.com/docs) first', 'See [the docs](https://example.com/docs) first!'],
  ['<ops@example.com>', '<ops@example.com>!'],
  ['<https://status.example.com>', '<https://status.example.com>!'],
  ['| a | b |\n|---|---|\n| 1 | 2 |', '| 1 | 2 |!'],
  ['&copy; 2024 &mdash;', '&copy; 2024 &mdash;!'],
  ['#### four', '#### four!'],
  ['1. one\n2.\n3. three', 'onethree!'],
  ['### foo \\###\n\nthen', 'foo ###then!'],
  ['![alt](/pic "title")', 'data-src="/pic"'],
  ['a soft\nbreak', 'a soft\nbreak!'],
];
// Shift+Right pressed a number of times, which selects as many characters.
const SHIFT_RIGHT = (times) => Array.from({ length: times }, () => ({ chord: ['\uE008', '\uE014'] }));
// Each character of an editor's markup with the marks around it ("x{em+strong}").
const MARKED = new Set(['strong', 'em', 's', 'u', 'code']);
function marksIn(html) {
  const open = [];
  let out = '';
  for (const [, close, tag, text] of html.matchAll(/<(\/?)(\w+)[^>]*>|([^<]+)/g)) {
    if (text !== undefined) out += [...text].map((c) => (open.length > 0 && c !== ' ' ? `${c}{${[...open].sort().join('+')}}` : c)).join('');
    else if (MARKED.has(tag) && close) open.splice(open.lastIndexOf(tag), 1);
    else if (MARKED.has(tag)) open.push(tag);
  }
  return out;
}
// Forms typed in the editor that its writer must escape: the keys typed, keys pressed together and toolbar
// buttons pressed (given by name), the text stored after a letter was then typed at its end, what the editor shows of it opened again and,
// where given, the marks of each character it shows.
const ESCAPED = [
  ['a heading ending in a hash mark', [{ tool: 'heading' }, 'Release #\uE007x'], '## Release \\#\n\nx!', 'Release #x!'],
  ['a heading with a line break', [{ tool: 'heading' }, 'one', { chord: ['\uE008', '\uE007'] }, 'two\uE007x'], '## one<br>two\n\nx!', 'onetwox!'],
  ['a code block holding three backticks', [{ tool: 'codeBlock' }, 'before\uE007```\uE007after'],
    '````\nbefore\n```\nafter!\n````', 'before\n```\nafter!'],
  ['a list from 0', ['0. zero\uE007one'], '0. zero\n1. one!', 'zeroone!'],
  ['inline code with blanks at its ends', ['run ', { tool: 'code' }, ' make all ', { tool: 'code' }, 'x'],
    'run `  make all  `x!', 'run  make all x!'],
  ['a bare address holding an underscore', ['see https://github.com/acme/my_repo for the code'],
    'see https://github.com/acme/my_repo for the code!', 'see https://github.com/acme/my_repo for the code!'],
  ['bold around Japanese brackets', ['これは', { chord: ['\uE009', 'b'] }, '「重要」', { chord: ['\uE009', 'b'] }, 'です。'],
    'これ&#12399;**「重要」**&#12391;す。!', 'これは「重要」です。!'],
  ['bold ending in a colon before a word', [{ chord: ['\uE009', 'b'] }, 'Note:', { chord: ['\uE009', 'b'] }, 'read'],
    '**Note:**&#114;ead!', 'Note:read!'],
  ['an address right before italic', ['see https://x.org/a_b', { chord: ['\uE009', 'i'] }, 'now'],
    'see &#104;ttps://x.org/a_b*now!*', 'see https://x.org/a_bnow!'],
  ['strike around italic ending together before a word', [{ chord: ['\uE009', '\uE008', 's'] }, 'old ',
    { chord: ['\uE009', 'i'] }, 'plan', { chord: ['\uE009', 'i'] }, { chord: ['\uE009', '\uE008', 's'] }, 'new'],
    '~~old *plan*~~&#110;ew!', 'old plannew!'],
  ['bold over one selection and italic over one overlapping it', ['a b c', '\uE011', ...SHIFT_RIGHT(3), { chord: ['\uE009', 'b'] },
    '\uE011\uE014\uE014', ...SHIFT_RIGHT(3), { chord: ['\uE009', 'i'] }],
    '**a _b_** *c!*', 'a b c!', 'a{strong} b{em+strong} c{em}!{em}'],
];
// Markdown pasted as plain text, and the note it makes.
const PASTED = '## Steps\n\n- item\n\n```\nmake\n```';
// A log pasted as plain text, its lines kept, and the note it makes: only what would read as markup is escaped.
const PASTED_LOG = '10:00 start\n_id_=5 x\n*** retry 2\n\n10:02 done';
const STORED_LOG = '10:00 start\n\\_id\\_=5 x\n\\*\\*\\* retry 2\n\n10:02 done';
// A log of 3,013 lines, some blank, some holding markup: in a code block, every character is its own. Held in
// stretches of 2 KB, its first 3,000 lines end in a short stretch, and the whole of it in one taller than the
// editor's view.
const CODE_LOG = Array.from({ length: 3013 }, (_, i) => (i % 50 === 7 ? ''
  : `2026-12-17T10:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z ` +
    `${['INFO', 'WARN', 'ERROR'][i % 3]} api[${1000 + (i % 17)}] _req_=${i} *GET* /v1/items?id=${i} \`200\``)).join('\n');
// A log of 400 lines of about 60 characters, short enough not to wrap in a code block either, held in stretches of
// some 34 lines, and the keys that move the cursor by lines and pages, read by the line the cursor lands on and the
// text before it there. The rows press from the log's end as the note opens, in a paragraph and in a code block;
// one presses down across a stretch's close with the view scrolled away from the cursor; the last two page in a
// window whose view is taller than the two stretches laid out above the cursor.
const ARROW_LOG = Array.from({ length: 400 }, (_, i) =>
  `2026-12-17T10:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z ` +
  `${['INFO', 'WARN', 'DEBUG'][i % 3].padEnd(5)} api[${1000 + (i % 17)}] GET /v1/items?id=${i}`).join('\n');
const TALL = { width: 900, height: 2400 };
const ARROWS = [
  ['up', ARROW_LOG, false, '\uE013', 60, 1],
  ['shift and up', ARROW_LOG, false, '\uE008\uE013', 60, 1],
  ['page up', ARROW_LOG, false, '\uE00E', 4, 'page'],
  ['up in a code block', ARROW_LOG, true, '\uE013', 60, 1],
  ['down across a stretch\'s close', ARROW_LOG, false, '\uE015', 3, -1],
  ['page up in a tall view', ARROW_LOG, false, '\uE00E', 3, 'page', TALL],
  ['page down in a tall view', ARROW_LOG, false, '\uE00F', 3, 'page', TALL, 'click'],
];
// The cursor's line in its text, counted from 0, the text before it on that line, and whether the selection's
// anchor has stayed at the text's end.
const CURSOR_LINE = `const { selection, doc } = document.querySelector('.note-dialog .ProseMirror').editor.state;
  const { $head } = selection;
  const lines = doc.textBetween($head.start(), $head.pos, '\\n', '\\n').split('\\n');
  return [lines.length - 1, lines.at(-1), selection.anchor === $head.end()];`;
// The line that closes the text's second stretch (each stretch's close is a line end held as a node of its own).
const SECOND_CLOSE = `const { $head } = document.querySelector('.note-dialog .ProseMirror').editor.state.selection;
  const closes = [];
  let line = 0;
  $head.parent.forEach((child) => {
    if (child.type.name === 'softBreak') closes.push(line);
    line += child.isText ? child.text.split('\\n').length - 1 : 1;
  });
  return closes[1];`;

const PASTE_TEXT = `
  const [text] = arguments;
  const data = new DataTransfer();
  data.setData('text/plain', text);
  const target = document.querySelector('.note-rich');
  target.focus();
  target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
`;
// A drop from a file manager, which offers the page only the files' addresses, at the end of the first paragraph.
const DROP_URIS = `
  const [uris] = arguments;
  const data = new DataTransfer();
  data.setData('text/uri-list', uris);
  const target = document.querySelector('.note-rich p');
  const box = target.getBoundingClientRect();
  target.dispatchEvent(new DragEvent('drop', {
    dataTransfer: data, clientX: box.right - 1, clientY: box.top + box.height / 2, bubbles: true, cancelable: true,
  }));
`;
const ROOT_SHOWN = `return document.getElementById('root').childElementCount > 0;`;
// The list's rows carry the start of each body; the whole note is read by its id, as the editor reads it.
const wholeNote = async (page, id) => (await page.executeAsync(INVOKE, ['notes_get', { id }])).value;
const bodyOf = async (page, title) => {
  const listed = await page.executeAsync(INVOKE, ['notes_list', {}]);
  const row = listed.value.find((n) => n.title === title);
  return row && (await wholeNote(page, row.id)).body;
};
async function openRow(page, heading) {
  const index = await page.execute(`return [...document.querySelectorAll('.note-row .note-heading')]
    .findIndex((h) => h.textContent === arguments[0]);`, [heading]);
  await page.click(`.note-row:nth-child(${index + 1}) .note-main`);
}

const { check, finish } = checker();
const home = mkdtempSync(join(tmpdir(), 'bl-e2e-notes-'));

async function rows(page, want) {
  return eventually(`the list to show ${want.join(', ')}`, async () => {
    const headings = await page.execute(ROW_HEADINGS);
    return JSON.stringify(headings) === JSON.stringify(want) ? headings : null;
  });
}

try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const other = await page.executeAsync(INVOKE, ['notes_create', { title: 'Groceries', body: 'milk and eggs' }]);
    check('a second note is stored through the command', other.ok, JSON.stringify(other.error ?? ''));
    await rows(page, ['Groceries']);

    await page.click('.notes-toolbar .btn.primary');
    await eventually('the editor', () => page.execute("return document.querySelector('.note-rich') !== null;"));
    await page.type('.note-title', 'Zebra crossing');
    await page.type('.note-rich', 'Stripes are painted white.');
    await page.execute(PASTE_PICTURE, [squarePng(48).toString('base64')]);
    await eventually('the pasted picture', () => page.execute(PICTURE_SHOWN));
    check('the pasted picture shows in the editor', true);
    await page.screenshot('notes-editor-light.png');
    await page.click('.note-dialog .dialog-foot .btn.primary');
    await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
    await rows(page, ['Zebra crossing', 'Groceries']);
    check('the written note is listed first', true);

    await page.type('.notes-search', 'stripes');
    await rows(page, ['Zebra crossing']);
    check('search finds the note by a word of its text', true);
    await page.screenshot('notes-tab-light.png');
  }, home);

  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    await rows(page, ['Zebra crossing', 'Groceries']);
    check('both notes are there after a restart', true);
    await page.click('.note-row .note-main');
    await eventually('the picture after the restart', () => page.execute(PICTURE_SHOWN));
    const text = await page.execute("return document.querySelector('.note-rich').textContent;");
    check('the text and the picture come back after a restart', text.includes('Stripes are painted white.'), text);
  }, home);

  // Notes of every kind of block, stored as the editor writes them, opened from the list: each opens, takes an edit
  // and saves, and what it saved opens again.
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const picture = await page.executeAsync(INVOKE, ['note_image_add', { data: squarePng(24).toString('base64') }]);
    const blocks = [...BLOCKS, ['Picture', `![](blimg:${picture.value})`, `![](blimg:${picture.value})!`,
      'img[data-src^="blimg:"]']];
    for (const [title, body] of blocks) await page.executeAsync(INVOKE, ['notes_create', { title, body }]);
    await rows(page, blocks.map(([title]) => title).reverse());
    for (const [title, body, saved, shows] of blocks) {
      const opened = async () => {
        await openRow(page, title);
        return eventually(`the editor with ${title}`, () => page.execute(
          `return document.querySelector('.note-rich ${shows}') !== null;`));
      };
      await opened();
      await page.type('.note-rich', '!');
      await page.click('.note-dialog .dialog-foot .btn.primary');
      await eventually('the editor to close', () => page.execute("return document.querySelector('.note-dialog') === null;"));
      const stored = await eventually(`the edit of ${title}`, async () => {
        const b = await bodyOf(page, title);
        return b !== body ? b : null;
      });
      check(`a note of ${title.toLowerCase()} opens from the list, takes an edit and saves`, stored === saved,
        JSON.stringify(stored));
      await opened();
      check(`the saved note of ${title.toLowerCase()} opens again`, await page.execute(ROOT_SHOWN));
      await page.click('.note-dialog .dialog-foot .btn:not(.primary):not(.danger)');
    }

    await page.executeAsync(INVOKE, ['notes_create', { title: 'Release', body: 'make release VERSION=1.2' }]);
    await page.type('.notes-search', 'VERSION=1.2');
    await rows(page, ['Release']);
    check('search finds text typed as it stands in the note, punctuation and all', true);
    await page.type('.notes-search', '\uE00C');

    // An English list in the Arabic page reads left to right, so its number stays in front and a cut falls at its end.
    await page.executeAsync(INVOKE, ['notes_create', { body: '1. web on 8765 is the dev server\n2. api on 9000' }]);
    await page.executeAsync(INVOKE, ['app_set_language', { language: 'ar' }]);
    await eventually('the right-to-left page', () => page.execute("return document.documentElement.dir === 'rtl';"));
    const directions = await eventually('the list preview', () => page.execute(`
      const row = document.querySelector('.note-row');
      return row && [row.querySelector('.note-heading'), row.querySelector('.note-preview')]
        .map((e) => getComputedStyle(e).direction);`));
    check('an English note in the Arabic page reads left to right', directions.every((d) => d === 'ltr'),
      directions.join(' '));
    await page.screenshot('notes-tab-ar.png');

    await page.executeAsync(INVOKE, ['app_set_language', { language: 'hi' }]);
    await eventually('the Hindi page', () => page.execute("return document.documentElement.lang.startsWith('hi');"));
    await page.click('.notes-toolbar .btn.primary');
    await eventually('the editor', () => page.execute("return document.querySelector('.note-rich') !== null;"));
    await page.type('.note-title', 'योजना की सूची');
    await page.screenshot('notes-editor-hi.png');
    await page.click('.note-dialog .dialog-foot .btn:not(.primary):not(.danger)');
    await page.click('.note-dialog .dialog-foot .btn.danger');
  });

  // Notes that hold what the editor has no block or mark for, stored as typed through the quick-note popup, and
  // notes whose forms the editor must escape, typed in the editor: each is opened, edited at its end through keys
  // and saved, and keeps every character.
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const main = await page.currentWindow();
    const newest = async () => wholeNote(page, (await page.executeAsync(INVOKE, ['notes_list', {}])).value[0].id);
    // The list draws only the rows in view; a new note shows as its first row.
    const firstRow = async () => page.execute("return document.querySelector('.note-row')?.textContent ?? null;");
    // Opens the newest note, types a letter at the end of its text, saves, and opens it again.
    const editNewest = async () => {
      await page.click('.note-row:nth-child(1) .note-main');
      await eventually('the editor', () => page.execute("return document.querySelector('.note-rich') !== null;"));
      await page.type('.note-rich', '!');
      await page.click('.note-dialog .dialog-foot .btn.primary');
      await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
    };
    // The text and the markup of the newest note's editor, opened again.
    const reopened = async () => {
      await page.click('.note-row:nth-child(1) .note-main');
      const shown = await eventually('the note again', () => page.execute(`
        const rich = document.querySelector('.note-rich');
        return rich && rich.childElementCount > 0 ? [rich.textContent, rich.innerHTML] : null;`));
      await page.click('.note-dialog .dialog-foot .btn:not(.primary):not(.danger)');
      await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
      return shown;
    };
    for (const [typed, shows] of KEPT) {
      const before = await firstRow();
      await switchToPopup(page);
      await eventually('the popup page', () => page.execute(POPUP_SHOWN));
      // Shift+Enter starts a new line in the popup; Enter saves.
      for (const [i, part] of typed.split('\n').entries()) {
        if (i > 0) await page.chord(['\uE008', '\uE007']);
        if (part !== '') await page.type('.quicknote textarea', part);
      }
      await page.type('.quicknote textarea', '\uE007');
      await page.switchTo(main);
      await eventually('the quick note in the list', async () => (await firstRow()) !== before);
      await editNewest();
      const stored = await newest();
      check(`a quick note ${JSON.stringify(typed)} keeps every character after an edit`, stored.body === `${typed}!`,
        JSON.stringify(stored.body));
      const [text, markup] = await reopened();
      check(`the quick note ${JSON.stringify(typed)} opens again as it was written`, text.includes(shows) || markup.includes(shows),
        markup);
    }
    // A note far longer than its row: the row carries only its start, and the editor opens, saves and opens again
    // the whole of it.
    {
      const before = await firstRow();
      const long = Array.from({ length: 300 }, (_, i) => `paragraph ${i} of the long note`).join('\n\n');
      const made = await page.executeAsync(INVOKE, ['notes_create', { body: long }]);
      await eventually('the long note in the list', async () => (await firstRow()) !== before);
      const row = (await page.executeAsync(INVOKE, ['notes_list', {}])).value[0];
      check('the long note\'s row carries only the start of its body',
        row.id === made.value.id && row.bodyStart.length < 200 && row.body === undefined, JSON.stringify(row));
      await editNewest();
      const stored = await newest();
      check('the long note is stored whole after an edit from the list', stored.body === `${long}!`,
        JSON.stringify(stored.body.slice(-60)));
      const [text] = await reopened();
      check('the long note opens again whole',
        text.includes('paragraph 0 of') && text.includes('paragraph 299 of the long note!'), text.slice(-60));
      // Scrolled to its middle, far past what is drawn when it opens, the note shows its text there, which takes a
      // key where it is clicked.
      await page.click('.note-row:nth-child(1) .note-main');
      await eventually('the editor', () => page.execute("return document.querySelector('.note-rich') !== null;"));
      await page.execute("const body = document.querySelector('.note-editor-body'); body.scrollTop = body.scrollHeight / 2;");
      const middle = await eventually('the middle of the long note drawn', () => page.execute(`
        const box = document.querySelector('.note-editor-body').getBoundingClientRect();
        // The line at the middle of the view, or the next below it past the gap between two paragraphs.
        const lineAt = (dy) => document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2 + dy)
          ?.closest('.note-rich > p');
        const line = [0, 8, 16, 24, 32].map(lineAt).find(Boolean);
        if (!line || !/^paragraph \\d+ of the long note$/.test(line.textContent)) return null;
        return [line.textContent, [...line.parentElement.children].indexOf(line) + 1];`));
      await page.click(`.note-rich > :nth-child(${middle[1]})`);
      await page.type('.note-rich', '?');
      await page.click('.note-dialog .dialog-foot .btn.primary');
      await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
      const edited = (await newest()).body;
      const number = Number(/\d+/.exec(middle[0])[0]);
      const typedIn = edited.split('\n\n').find((line) => line.includes('?'));
      check('a long note scrolled to its middle shows the text there and takes a key in it',
        number > 100 && number < 200 && edited.replace('?', '') === `${long}!` && typedIn?.replace('?', '') === middle[0],
        `${middle[0]}: ${JSON.stringify(typedIn)}`);
    }
    // A long log, held in stretches, takes keys at its end with the view kept still and the cursor in view: the
    // view measured the cursor there by the last stretch's whole box, scrolled that box's top into view at every
    // key, and the page scrolled back to the cursor. Here the last stretch is some 60 lines, taller than the view.
    {
      const before = await firstRow();
      const log = Array.from({ length: 200 }, (_, i) => `10:${String(i % 60).padStart(2, '0')} GET /v1/items?id=${i} 200`)
        .join('\n');
      await page.executeAsync(INVOKE, ['notes_create', { body: log }]);
      await eventually('the log in the list', async () => (await firstRow()) !== before);
      await page.click('.note-row:nth-child(1) .note-main');
      await eventually('the log in stretches', () => page.execute(
        "return document.querySelectorAll('.note-rich .note-stretch').length > 2;"));
      await page.type('.note-rich', '!');
      await page.executeAsync(`const done = arguments[0];
        requestAnimationFrame(() => requestAnimationFrame(() => {
          window.__scrolled = 0;
          document.querySelector('.note-editor-body').addEventListener('scroll', () => { window.__scrolled += 1; });
          done();
        }));`);
      await page.type('.note-rich', '?!');
      const [scrolled, inView] = await page.executeAsync(`const done = arguments[0];
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const box = document.querySelector('.note-editor-body').getBoundingClientRect();
          const cursor = getSelection().getRangeAt(0).getClientRects()[0];
          done([window.__scrolled, cursor !== undefined && cursor.top >= box.top && cursor.bottom <= box.bottom]);
        }));`);
      check('keys typed at the end of a long log keep the view still and the cursor in it', scrolled === 0 && inView,
        `${scrolled} scrolls, cursor in view: ${inView}`);
      await page.click('.note-dialog .dialog-foot .btn:not(.primary):not(.danger)');
      await page.click('.note-dialog .dialog-foot .btn.danger');
      await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
    }
    // Keys that move by lines and pages in a long log keep to one line (one page) each across the stretches' edges,
    // and keep the cursor's column: a stretch the page had not laid out was a box without lines, and the cursor
    // moving up into it landed at its start, many lines away.
    const arrowNote = (log, inCode) => `Arrows ${log.length}${inCode ? ' in code' : ''}`;
    for (const [, log, inCode] of ARROWS) {
      if ((await page.execute(ROW_HEADINGS)).includes(arrowNote(log, inCode))) continue;
      await page.executeAsync(INVOKE, ['notes_create', { title: arrowNote(log, inCode), body: inCode ? `\`\`\`\n${log}\n\`\`\`` : log }]);
      await eventually('the log in the list', async () => (await page.execute(ROW_HEADINGS)).includes(arrowNote(log, inCode)));
    }
    const usual = await page.execute('return [outerWidth, outerHeight];');
    for (const [what, log, inCode, key, times, by, rect, first] of ARROWS) {
      await page.setRect(rect ?? { width: usual[0], height: usual[1] });
      await openRow(page, arrowNote(log, inCode));
      await eventually('the log in stretches', () => page.execute(
        "return document.querySelectorAll('.note-rich .note-stretch').length > 2;"));
      if (by === -1 || first === 'click') await page.click('.note-rich');
      if (by === -1) {
        const close = await page.execute(SECOND_CLOSE);
        for (let [line] = await page.execute(CURSOR_LINE); line < close; line += 1) await page.type('.note-rich', key);
        await page.execute("const body = document.querySelector('.note-editor-body'); body.scrollTop = body.scrollHeight;");
        await page.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
      }
      const [from, textBefore] = await page.execute(CURSOR_LINE);
      const steps = [];
      for (let i = 0; i < times; i += 1) {
        await page.type('.note-rich', key);
        steps.push(await page.execute(CURSOR_LINE));
      }
      const [to, text, anchored] = steps.at(-1);
      const moved = steps.map(([line], i) => (i === 0 ? from : steps[i - 1][0]) - line);
      const lines = log.split('\n');
      const kept = steps.every(([line, at]) => lines[line].startsWith(at)
        && Math.abs(at.length - Math.min(textBefore.length, lines[line].length)) <= 3);
      // A page is what the view shows less a little overlap: each press moves as far as the first, by many lines.
      const oneEach = by === 'page' ? moved.every((n) => Math.abs(n - moved[0]) <= 2) && Math.abs(moved[0]) >= 10
        : moved.every((n) => n === by);
      check(`${what} ${times} times in a long log moves ${by === 'page' ? 'a page' : 'a line'} each time and keeps the column`,
        oneEach && kept && (key.startsWith('\uE008') ? anchored : true),
        `from line ${from} to ${to} by ${moved.join(' ')}, at ${JSON.stringify(text)}`);
      await page.click('.note-dialog .dialog-foot .btn:not(.primary):not(.danger)');
      await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
    }
    await page.setRect({ width: usual[0], height: usual[1] });
    for (const [what, steps, stored, shows, marks] of ESCAPED) {
      const before = await firstRow();
      await page.click('.notes-toolbar .btn.primary');
      await eventually('the editor', () => page.execute("return document.querySelector('.note-rich') !== null;"));
      await page.click('.note-rich');
      for (const step of steps) {
        if (typeof step === 'string') await page.type('.note-rich', step);
        else if (step.chord) await page.chord(step.chord);
        else await page.click(`.note-editor .tool.${step.tool}`);
      }
      await page.click('.note-dialog .dialog-foot .btn.primary');
      await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
      // The list learns of the new note after the editor closed; the newest row is the note before it until then.
      await eventually('the typed note in the list', async () => (await firstRow()) !== before);
      await editNewest();
      const saved = (await newest()).body;
      check(`${what} typed in the editor is saved so it reads back the same`, saved === stored, JSON.stringify(saved));
      const [shown, html] = await reopened();
      check(`${what} opens again as it was typed`, shown === shows, JSON.stringify(shown));
      if (marks) check(`${what} opens again with the marks typed`, marksIn(html) === marks, marksIn(html));
    }

    const before = await firstRow();
    await page.click('.notes-toolbar .btn.primary');
    await eventually('the editor', () => page.execute("return document.querySelector('.note-rich') !== null;"));
    await page.execute(PASTE_TEXT, [PASTED]);
    await eventually('the pasted blocks', () => page.execute(
      "return document.querySelector('.note-rich h2') !== null && document.querySelector('.note-rich pre') !== null;"));
    await page.click('.note-dialog .dialog-foot .btn.primary');
    await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
    await eventually('the pasted note in the list', async () => (await firstRow()) !== before);
    const pasted = (await newest()).body;
    check('Markdown pasted as plain text becomes its blocks', pasted === PASTED, JSON.stringify(pasted));

    const beforeLog = await firstRow();
    await page.click('.notes-toolbar .btn.primary');
    await eventually('the editor', () => page.execute("return document.querySelector('.note-rich') !== null;"));
    await page.execute(PASTE_TEXT, [PASTED_LOG]);
    await eventually('the pasted log', () => page.execute("return document.querySelector('.note-rich')?.textContent.includes('done') ?? false;"));
    await page.click('.note-dialog .dialog-foot .btn.primary');
    await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
    await eventually('the pasted log in the list', async () => (await firstRow()) !== beforeLog);
    const log = (await newest()).body;
    check('a log pasted as plain text is stored as its lines', log === STORED_LOG, JSON.stringify(log));
    const [logShown] = await reopened();
    // The text of the page runs its paragraphs together.
    check('a pasted log opens again as it was pasted', logShown === PASTED_LOG.replace('\n\n', ''), JSON.stringify(logShown));

    // A long log pasted into a code block typed with its fence, in two pastes: after each the cursor at its end is
    // in view, and the note is stored as the fence and every line, and so again after an edit once opened again.
    const beforeCode = await firstRow();
    await page.click('.notes-toolbar .btn.primary');
    await eventually('the editor', () => page.execute("return document.querySelector('.note-rich') !== null;"));
    await page.type('.note-rich', '```text ');
    await eventually('the code block', () => page.execute("return document.querySelector('.note-rich pre') !== null;"));
    const lines = CODE_LOG.split('\n');
    for (const [what, pasted] of [['a long log', lines.slice(0, 3000).join('\n')], ['more of it', `\n${lines.slice(3000).join('\n')}`]]) {
      await page.execute(PASTE_TEXT, [pasted]);
      const caret = await eventually(`${what} pasted`, () => page.execute(`
        if (!document.querySelector('.note-rich pre')?.textContent.endsWith(arguments[0])) return null;
        const at = getSelection().getRangeAt(0).getBoundingClientRect();
        const view = document.querySelector('.note-editor-body').getBoundingClientRect();
        return [at.top >= view.top && at.bottom <= view.bottom, at.top, view.top, view.bottom];`, [pasted.slice(-30)]));
      check(`the cursor after ${what} pasted into a code block is in view`, caret[0], caret.slice(1).join(' '));
    }
    await page.click('.note-dialog .dialog-foot .btn.primary');
    await eventually('the editor to close', () => page.execute(EDITOR_CLOSED));
    await eventually('the code block note in the list', async () => (await firstRow()) !== beforeCode);
    const code = (await newest()).body;
    check('a long log pasted into a code block is stored as its fence and lines', code === `\`\`\`text\n${CODE_LOG}\n\`\`\``,
      JSON.stringify(code.slice(-80)));
    await editNewest();
    const codeEdited = (await newest()).body;
    check('the long code block opened again and edited is stored as it was with the edit',
      codeEdited === `\`\`\`text\n${CODE_LOG}!\n\`\`\``, JSON.stringify(codeEdited.slice(-80)));
  });

  await withProgram(launcher, artifacts, { GTK_THEME: 'Adwaita:dark' }, async (page) => {
    await tabsShown(page);
    await rows(page, ['Zebra crossing', 'Groceries']);
    await page.screenshot('notes-tab-dark.png');
    await page.click('.note-row .note-main');
    await eventually('the picture in the dark', () => page.execute(PICTURE_SHOWN));
    await page.screenshot('notes-editor-dark.png');
    await page.click('.note-dialog .dialog-foot .btn:not(.primary):not(.danger)');
    await switchToPopup(page);
    await eventually('the popup page', () => page.execute(POPUP_SHOWN));
    check('the quick-note popup reaches the screen in the dark', await popupOnScreen(page, 'quick-note-dark.png'));
  }, home);

  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const main = await switchToPopup(page);
    await eventually('the popup page', () => page.execute(POPUP_SHOWN));
    await page.type('.quicknote textarea', 'Call the plumber');
    check('the quick-note popup reaches the screen', await popupOnScreen(page, 'quick-note-light.png'));
    await page.type('.quicknote textarea', '\uE007');
    await eventually('the popup to empty its text', () => page.execute(
      "return document.querySelector('.quicknote textarea').value === '';"));
    await page.switchTo(main);
    await rows(page, ['Call the plumber']);
    check('Enter in the quick-note popup stores a note that the notes tab lists', true);

    // Ctrl+Enter saves and brings the main window up on the notes tab, wherever it was left.
    await page.click('[role="tab"]:nth-child(3)');
    await page.executeAsync(INVOKE, ['window:hide', {}]);
    await switchToPopup(page);
    await page.type('.quicknote textarea', 'Ring the dentist\uE009\uE007\uE000');
    await page.switchTo(main);
    await rows(page, ['Ring the dentist', 'Call the plumber']);
    const shown = await page.executeAsync(INVOKE, ['window:is_visible', {}]);
    const tab = await page.execute(`return document.querySelector('[role="tab"][aria-selected="true"]').textContent;`);
    check('Ctrl+Enter in the quick-note popup stores the note and shows the main window on the notes tab',
      shown.value === true && tab === 'Notes', `${JSON.stringify(shown)} ${tab}`);

    // In Hindi the text box keeps at least two lines and the hints fit under it.
    await page.executeAsync(INVOKE, ['app_set_language', { language: 'hi' }]);
    await switchToPopup(page);
    const box = await eventually('the Hindi popup', () => page.execute(`
      if (!document.documentElement.lang.startsWith('hi')) return null;
      const area = document.querySelector('.quicknote textarea');
      const line = parseFloat(getComputedStyle(area).lineHeight);
      return [area.clientHeight, line, document.querySelector('.quicknote').scrollHeight <= innerHeight];`));
    check('the Hindi quick-note box keeps two lines of text', box[0] >= 2 * box[1], box.join(' '));
    await popupOnScreen(page, 'quick-note-hi.png');
  });
  // Search as a reader of Japanese and a developer use it: a word inside a sentence, and a name inside a compiler
  // flag, typed into the search of the page in Japanese.
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const notes = [
      ['予約', '東京都の会議室を予約する'],
      ['メモ', '日本語メモ:東京オフィスの会議は木曜日です。'],
      ['Build', 'cmake -S . -B build -DCMAKE_BUILD_TYPE=Release'],
      ['Groceries', 'milk and eggs'],
    ];
    for (const [title, body] of notes) await page.executeAsync(INVOKE, ['notes_create', { title, body }]);
    await page.executeAsync(INVOKE, ['app_set_language', { language: 'ja' }]);
    await eventually('the Japanese page', () => page.execute("return document.documentElement.lang.startsWith('ja');"));
    const found = (want) => eventually(`the search to list ${want.join(', ')}`, async () => {
      const headings = await page.execute(ROW_HEADINGS);
      return JSON.stringify([...headings].sort()) === JSON.stringify([...want].sort()) ? headings : null;
    });
    await page.type('.notes-search', '会議');
    await found(['予約', 'メモ']);
    check('search finds a Japanese word inside a sentence', true);
    await page.screenshot('notes-search-ja.png');
    await page.type('.notes-search', '\uE00C');
    await rows(page, ['Groceries', 'Build', 'メモ', '予約']);
    await page.type('.notes-search', 'CMAKE_BUILD_TYPE');
    await found(['Build']);
    check('search finds a name inside a -D flag', true);
  });
  // A picture file dropped from a file manager goes in as the picture; another file's address stays text.
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const folder = mkdtempSync(join(tmpdir(), 'bl-e2e-drop-'));
    try {
      writeFileSync(join(folder, 'shot one.png'), squarePng(20));
      await page.executeAsync(INVOKE, ['notes_create', { title: 'Dropped', body: 'shot:' }]);
      await rows(page, ['Dropped']);
      await openRow(page, 'Dropped');
      await eventually('the editor', () => page.execute("return document.querySelector('.note-rich p') !== null;"));
      await page.execute(DROP_URIS, [`${pathToFileURL(join(folder, 'notes.txt')).href}\r\n`]);
      const text = await page.execute("return document.querySelector('.note-rich').textContent;");
      check('another file dropped from a file manager stays its address', text.trimEnd().endsWith('/notes.txt'), text);
      await page.execute(DROP_URIS, [`${pathToFileURL(join(folder, 'shot one.png')).href}\r\n`]);
      await eventually('the dropped picture', () => page.execute(PICTURE_SHOWN));
      await page.click('.note-dialog .dialog-foot .btn.primary');
      const stored = await eventually('the note saved', async () => {
        const body = await bodyOf(page, 'Dropped');
        return body !== 'shot:' ? body : null;
      });
      check('a picture file dropped from a file manager is stored in the note',
        /^shot:file:\/\/.*\/notes\.txt ?!\[\]\(blimg:[0-9a-f]{64}\)$/.test(stored), JSON.stringify(stored));
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
} catch (err) {
  check('notes end-to-end run', false, err.message);
} finally {
  await removeHome(home);
}

finish('e2e notes');
