// End-to-end check of the notes tab in the real program: a note written in the editor with a picture pasted into
// it, found again by search, and both still there after the program was started again on the same data.
//
//   node ui/e2e/notes.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes notes-tab, notes-editor and quick-note screenshots,
// light and dark, into ARTIFACT_DIR. The quick-note popup is driven the same way, through its own page.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { INVOKE, checker, eventually, removeHome, tabsShown, withProgram } from './harness.mjs';
import { encodePng } from './xwd-png.mjs';

const [launcherArg, artifactArg] = process.argv.slice(2);
if (!launcherArg || !artifactArg) {
  console.error('usage: notes.mjs LAUNCHER ARTIFACT_DIR');
  process.exit(2);
}
const launcher = resolve(launcherArg);
const artifacts = resolve(artifactArg);
mkdirSync(artifacts, { recursive: true });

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
  for (const handle of await page.windows()) {
    await page.switchTo(handle);
    if ((await page.execute('return window.__bl_label;')) === 'note-popup') return main;
  }
  throw new Error('no window is labelled note-popup');
}

// Without a compositor the X server shows the popup's translucent window as black, so its picture comes from the
// web view itself.
async function popupShot(page, name) {
  writeFileSync(join(artifacts, name), Buffer.from(await page.webScreenshot(), 'base64'));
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
    await popupShot(page, 'quick-note-dark.png');
  }, home);

  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const main = await switchToPopup(page);
    await eventually('the popup page', () => page.execute(POPUP_SHOWN));
    await page.type('.quicknote textarea', 'Call the plumber');
    await popupShot(page, 'quick-note-light.png');
    await page.type('.quicknote textarea', '\uE007');
    await eventually('the popup to empty its text', () => page.execute(
      "return document.querySelector('.quicknote textarea').value === '';"));
    await page.switchTo(main);
    await rows(page, ['Call the plumber']);
    check('Enter in the quick-note popup stores a note that the notes tab lists', true);
  });
} catch (err) {
  check('notes end-to-end run', false, err.message);
} finally {
  await removeHome(home);
}

finish('e2e notes');
