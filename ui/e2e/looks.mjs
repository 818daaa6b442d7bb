// End-to-end look at the pages as a new user meets them, on a screen of 1280 by 800: the welcome screen, a note with
// a checklist, the quick-note popup, the clipboard tab and the ports table measured at the smallest window, at
// 1000 by 700 and at the whole screen (how tall a row is, how many rows show, no control on another), the AI and system
// tabs, the settings with a hotkey being recorded, the update check and the sync forms. Each screen is taken in the
// light and the dark theme and in Arabic and Japanese, and what the DOM can tell is checked on it.
//
//   XVFB_SCREEN=1280x800x24 scripts/with-xvfb node ui/e2e/looks.mjs LAUNCHER ARTIFACT_DIR
//
// It writes looks-<screen>-<variant>.png into ARTIFACT_DIR.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';

import {
  INVOKE, WELCOME_SHOWN, checker, copyElsewhere, endCopies, eventually, scriptArgs, switchToLabel, tabsShown, withProgram,
} from './harness.mjs';

const { launcher, artifacts } = scriptArgs('looks.mjs');
const { check, finish } = checker();

const TAB = '\uE004';
const ESCAPE = '\uE00C';
const LANGUAGES = ['en', 'vi', 'zh', 'ja', 'hi', 'es', 'fr', 'ar', 'bn', 'ru', 'pt', 'id'];
const VARIANTS = [
  { name: 'light', env: {}, lang: null },
  { name: 'dark', env: { GTK_THEME: 'Adwaita:dark' }, lang: null },
  { name: 'ar', env: {}, lang: 'ar' },
  { name: 'ja', env: { GTK_THEME: 'Adwaita:dark' }, lang: 'ja' },
];

const tab = (page, n) => page.click(`[role="tab"]:nth-child(${n})`);
// The smallest main window the program allows, and the laptop's screen.
const SMALLEST = { width: 560, height: 420 };
const LAPTOP = { x: 0, y: 0, width: 1280, height: 800 };
// A row of two lines of text (a port and its addresses beside its owner and command line; a copied line and when it
// was copied) with its padding: the rows a person scans down, not a column of stacked buttons.
const ROW_MOST = 64;

// What a person sees of a list at the top of the tab: how many rows there are, the tallest one's height and how
// many the scrolling pane shows whole without scrolling.
const ROWS_SEEN = `
  const [selector, width] = arguments;
  if (innerWidth > width || innerWidth < width - 40) return null;
  const content = document.querySelector('.content');
  content.scrollTop = 0;
  const pane = content.getBoundingClientRect();
  const rows = [...document.querySelectorAll(selector)].map((row) => row.getBoundingClientRect());
  if (rows.length === 0) return null;
  const whole = rows.filter((r) => r.top >= pane.top - 0.5 && r.bottom <= pane.bottom + 0.5).length;
  return [innerWidth, innerHeight, rows.length, Math.round(Math.max(...rows.map((r) => r.height))), whole];`;

// The controls of the tab that sit on one another, and those whose own text is cut. A control inside another (a
// check box in its label) is no overlap.
const CONTROLS_CLASH = `
  const controls = [...document.querySelectorAll('.content :is(button, input, select, textarea, a, [role="button"])')]
    .filter((c) => getComputedStyle(c).visibility !== 'hidden')
    .map((c) => [c, c.getBoundingClientRect()])
    .filter(([, r]) => r.width > 0 && r.height > 0);
  const name = (c) => (c.tagName.toLowerCase() + '.' + [...c.classList].join('.') + ' ' + (c.textContent || c.placeholder || '').trim()).slice(0, 40);
  const clashes = [];
  for (let i = 0; i < controls.length; i++) {
    const [a, ra] = controls[i];
    if (a.tagName === 'BUTTON' && a.scrollWidth > a.clientWidth + 1) clashes.push('cut: ' + name(a));
    for (let j = i + 1; j < controls.length; j++) {
      const [b, rb] = controls[j];
      if (a.contains(b) || b.contains(a)) continue;
      const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
      const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
      if (w > 1 && h > 1) clashes.push(name(a) + ' / ' + name(b));
    }
  }
  return clashes;`;

async function measured(page, v, what, selector, size) {
  await page.setRect(size);
  const seen = await eventually(`the window at ${size.width}x${size.height}`, () => page.execute(ROWS_SEEN, [selector, size.width]));
  const [width, height, count, tallest, whole] = seen;
  check(`${v.name}: a ${what} row at ${width}x${height} is at most ${ROW_MOST} pixels tall`, tallest <= ROW_MOST,
    `${tallest} px, ${count} rows`);
  const clashes = await page.execute(CONTROLS_CLASH);
  check(`${v.name}: no control of the ${what} tab at ${width}x${height} is cut or lies on another`, clashes.length === 0,
    clashes.slice(0, 4).join('; '));
  return whole;
}

const shown = (page, selector) =>
  eventually(selector, () => page.execute('return document.querySelector(arguments[0]) !== null;', [selector]));

async function welcome(page, v) {
  await eventually('the welcome screen', () => page.execute(WELCOME_SHOWN));
  if (v.lang) {
    await page.click(`.welcome-lang select option[value="${v.lang}"]`);
    await eventually(`the page in ${v.lang}`, async () => (await page.execute('return document.documentElement.lang;')).startsWith(v.lang));
  }
  const pad = await page.execute("return getComputedStyle(document.querySelector('.welcome-start')).padding;");
  check(`${v.name}: the Get started button keeps its own padding`, pad === '7px 16px', pad);
  await page.screenshot(`looks-welcome-${v.name}.png`);
}

async function notes(page, v) {
  await page.click('.notes-toolbar .btn.primary');
  await shown(page, '.note-rich');
  await eventually('the title field focused', () => page.execute("return document.activeElement?.classList.contains('note-title');"));
  await page.type('.note-title', 'Errands');
  await page.chord([TAB]);
  await page.chord(['B', 'u', 'y']);
  const typed = await page.execute(`return [document.querySelector('.note-title').value,
    document.querySelector('.note-rich').textContent, document.querySelector('.note-pin').getAttribute('aria-pressed')];`);
  check(`${v.name}: Tab from the title goes to the text`, typed[0] === 'Errands' && typed[1] === 'Buy' && typed[2] === 'false',
    typed.join(' | '));
  await page.click('.tool.tasks');
  await page.type('.note-rich', ' milk');
  // The box of a checklist item sits on the line of its text.
  const line = await page.execute(`
    const li = document.querySelector('.note-rich li[data-type="taskItem"], .note-rich ul[data-type="taskList"] li');
    const box = li.querySelector('input').getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(li.querySelector('div'));
    const text = range.getClientRects()[0];
    return [box.top + box.height / 2, text.top + text.height / 2, getComputedStyle(li.querySelector('input')).backgroundColor];`);
  check(`${v.name}: the checklist box sits on its text's line`, Math.abs(line[0] - line[1]) <= 3, line.join(' | '));
  await page.screenshot(`looks-notes-editor-${v.name}.png`);

  await page.click('.note-dialog .dialog-foot .btn.primary');
  await eventually('the editor to close', () => page.execute("return document.querySelector('.note-dialog') === null;"));
}

async function quickNote(page, v) {
  const main = await page.currentWindow();
  const reply = await page.executeAsync(INVOKE, ['app_show', { target: 'quick-note' }]);
  if (!reply.ok) throw new Error(`app_show: ${JSON.stringify(reply.error)}`);
  await switchToLabel(page, 'note-popup');
  await shown(page, '.quicknote .hints');
  // Every language once, in the light run: the hints of the longer ones are the first to wrap.
  for (const lang of v.name === 'light' ? LANGUAGES : [null]) {
    if (lang !== null) {
      const set = await page.executeAsync(INVOKE, ['app_set_language', { language: lang }]);
      if (!set.ok) throw new Error(`app_set_language: ${JSON.stringify(set.error)}`);
      await eventually(`the popup in ${lang}`, async () => (await page.execute('return document.documentElement.lang;')).startsWith(lang));
    }
    const tops = await page.execute(`return [innerWidth,
      ...[...document.querySelectorAll('.quicknote .hint')].map((h) => Math.round(h.getBoundingClientRect().top))];`);
    const [width, ...hintTops] = tops;
    const name = lang === null ? v.name : `${v.name} ${lang}`;
    check(`${name}: the quick-note hints keep one line at ${width} pixels`, new Set(hintTops).size === 1, hintTops.join(' '));
  }
  if (v.name === 'light') {
    const back = await page.executeAsync(INVOKE, ['app_set_language', { language: 'auto' }]);
    if (!back.ok) throw new Error(`app_set_language: ${JSON.stringify(back.error)}`);
    await eventually('the popup in English again', async () => (await page.execute('return document.documentElement.lang;')).startsWith('en'));
  }
  await page.screenshot(`looks-quick-note-${v.name}.png`);
  await page.chord([ESCAPE]);
  await page.switchTo(main);
}

async function ports(page, v) {
  await tab(page, 3);
  await shown(page, '.ports-row');
  await page.screenshot(`looks-ports-${v.name}.png`);
  const laptop = await measured(page, v, 'ports', '.ports-row', LAPTOP);
  check(`${v.name}: at least ten ports show whole at ${LAPTOP.width}x${LAPTOP.height}`, laptop >= 10, `${laptop} rows`);
  await page.screenshot(`looks-ports-1280-${v.name}.png`);
  await measured(page, v, 'ports', '.ports-row', SMALLEST);
  const fit = await eventually('the small window', () => page.execute(`
    if (innerWidth > 560) return null;
    const row = document.querySelector('.ports-row');
    const actions = row.querySelector('.ports-actions').getBoundingClientRect();
    const content = document.querySelector('.content');
    return [innerWidth, Math.round(actions.left), Math.round(actions.right), content.scrollWidth <= content.clientWidth];`));
  check(`${v.name}: at 560x420 the actions of a port are in sight without scrolling sideways`,
    fit[1] >= 0 && fit[2] <= fit[0] && fit[3] === true, fit.join(' '));
  await page.screenshot(`looks-ports-560-${v.name}.png`);
  // There the quieter actions of a row wait in its menu, which opens whole inside the window and acts.
  await page.click('.ports-row:nth-child(2) .ports-narrow button');
  const menu = await eventually('the actions menu', () => page.execute(`
    const menu = document.querySelector('.ports-menu');
    if (!menu) return null;
    const r = menu.getBoundingClientRect();
    return [menu.querySelectorAll('[role="menuitem"]').length, Math.round(r.left), Math.round(r.right), innerWidth];`));
  check(`${v.name}: at 560x420 a port's menu holds its three quieter actions inside the window`,
    menu[0] === 3 && menu[1] >= 0 && menu[2] <= menu[3], menu.join(' '));
  await page.screenshot(`looks-ports-560-menu-${v.name}.png`);
  await page.click('.ports-menu [role="menuitem"]:nth-child(2)');
  const toast = await eventually('the copy toast', () => page.execute(
    "return document.querySelector('.ports-menu') === null && document.querySelector('.ports-toast')?.textContent;"));
  check(`${v.name}: a pick from the menu copies and closes the menu`, /PID/.test(toast), toast);

  await measured(page, v, 'ports', '.ports-row', { width: 1000, height: 700 });
  await page.hover('.ports-row:nth-child(2) .ports-pid');
  const tops = await page.execute(`return [...document.querySelectorAll('.ports-row:nth-child(2) .ports-actions button')]
    .filter((b) => b.getBoundingClientRect().width > 0).map((b) => Math.round(b.getBoundingClientRect().top));`);
  check(`${v.name}: at 1000x700 a port's actions sit in one row`, tops.length === 4 && new Set(tops).size === 1, tops.join(' '));
  await page.screenshot(`looks-ports-hover-${v.name}.png`);
}

// The clipboard tab in the smallest window, with a history of one-line copies made in another program.
const COPIES = ['git status', 'npm run build', 'https://example.org/docs', 'ssh deploy@staging', 'make test', 'ls -la', 'cd ~/src'];
async function clipboard(page, v) {
  await tab(page, 2);
  await shown(page, '.clipboard .search');
  for (const text of COPIES) {
    copyElsewhere(text);
    await eventually(`"${text}" in the clipboard tab`, () => page.execute(
      "return [...document.querySelectorAll('.clip-content')].some((c) => c.textContent === arguments[0]);", [text]));
  }
  const small = await measured(page, v, 'clipboard', '.clip-history > li', SMALLEST);
  check(`${v.name}: at least five copies show whole at ${SMALLEST.width}x${SMALLEST.height}`, small >= 5, `${small} rows`);
  await page.screenshot(`looks-clipboard-560-${v.name}.png`);
  await measured(page, v, 'clipboard', '.clip-history > li', LAPTOP);
  await page.screenshot(`looks-clipboard-1280-${v.name}.png`);
  await page.setRect({ width: 1000, height: 700 });
}

async function ai(page, v) {
  await tab(page, 5);
  await shown(page, '.ai-tab');
  const tray = await page.execute("return document.querySelector('.ai-tray-row input').checked;");
  if (!tray) await page.click('.ai-tray-row input');
  await shown(page, '.ai-ring-waiting');
  check(`${v.name}: a ticked ring with no tool found says why none shows`, true);
  await page.screenshot(`looks-ai-${v.name}.png`);
}

// The system tab names the root disk's mount point only where a disk is mounted at "/"; a chroot's mount table,
// for one, holds no entry for its own root.
const ROOT_DISK = readFileSync('/proc/self/mounts', 'utf8')
  .split('\n')
  .some((line) => {
    const [, mountPoint, type] = line.split(' ');
    return mountPoint === '/' && !['overlay', 'rootfs', 'tmpfs', 'squashfs'].includes(type);
  });

async function system(page, v) {
  await tab(page, 6);
  if (!ROOT_DISK) {
    await shown(page, '.system-gauge');
    console.log(`skip: ${v.name}: no disk is mounted at / here, so the tab names no mount point`);
    await page.screenshot(`looks-system-${v.name}.png`);
    return;
  }
  await shown(page, '.system-mount');
  const mount = await page.execute("return document.querySelector('.system-mount').tagName;");
  check(`${v.name}: the mount point reads as a path`, mount === 'CODE', mount);
  await page.screenshot(`looks-system-${v.name}.png`);
}

async function settings(page, v) {
  await tab(page, 7);
  await shown(page, '.settings-tab .hotkey-table');
  await page.screenshot(`looks-settings-${v.name}.png`);
  const ime = await page.execute("return document.querySelector('.hotkeys > p')?.textContent ?? '';");
  check(`${v.name}: no input-method note for the default hotkeys`, !ime.includes('Unikey'), ime);

  await page.click('.hotkey-table tr[data-target="notes"] .hk-actions .btn');
  await shown(page, '.hotkey-table tr.recording');
  const row = await page.execute(`const tr = document.querySelector('.hotkey-table tr.recording');
    return [getComputedStyle(tr).display, Math.round(tr.getBoundingClientRect().width),
      Math.round(document.querySelector('.hotkey-table').getBoundingClientRect().width)];`);
  check(`${v.name}: the recording row spans the hotkey table`, row[0] === 'table-row' && row[1] === row[2], row.join(' '));
  await page.execute("document.querySelector('.hotkey-table').scrollIntoView();");
  await page.screenshot(`looks-settings-recording-${v.name}.png`);
  await page.chord([ESCAPE]);
  await eventually('the recording to end', () => page.execute("return document.querySelector('.hotkey-table tr.recording') === null;"));

  // The radio buttons of the paste settings, and the update check the user asks for.
  await page.execute("document.querySelector('.update-settings').scrollIntoView();");
  await page.click('.update-buttons .btn:last-child');
  await eventually('the end of the check', () => page.execute(`
    return !document.querySelector('.update-buttons .btn:last-child').disabled &&
      !/…|\\.\\.\\./.test(document.querySelector('.update-line span').textContent);`));
  const line = await page.execute("return document.querySelector('.update-line span').textContent;");
  check(`${v.name}: a finished check says when it ran`, /\d/.test(line), line);
  await page.execute("document.querySelector('.paste-settings')?.scrollIntoView();");
  await page.screenshot(`looks-settings-updates-${v.name}.png`);

  // The sync forms.
  await page.execute("document.querySelector('.sync-panel').scrollIntoView();");
  await page.click('.sync-start .btn.primary');
  await shown(page, '.sync-form input[type="password"]');
  const widths = await page.execute(`return [...document.querySelectorAll('.sync-form input')]
    .map((i) => Math.round(i.getBoundingClientRect().width));`);
  check(`${v.name}: the passphrase fields are equally wide`, widths.length === 2 && widths[0] === widths[1], widths.join(' '));
  await page.screenshot(`looks-sync-enable-${v.name}.png`);
  await page.click('.sync-form .row .btn:not(.primary)');
  await page.click('.sync-start .btn:not(.primary)');
  await shown(page, '.sync-code-input');
  await page.type('.sync-code-input', `BL1-${'ABCDEF-'.repeat(7).slice(0, 49)}`);
  const code = await page.execute(`const i = document.querySelector('.sync-code-input');
    return [i.value.length, i.scrollWidth, i.clientWidth];`);
  check(`${v.name}: the whole sync code fits its field`, code[0] === 53 && code[1] <= code[2], code.join(' '));
  await page.screenshot(`looks-sync-join-${v.name}.png`);
  await page.click('.sync-form .row .btn:not(.primary)');
}

// Ports this script listens on, so the ports tab has more rows than the smallest window can hold.
const servers = await Promise.all(Array.from({ length: 12 }, () => new Promise((ok) => {
  const server = createServer();
  server.listen(0, '127.0.0.1', () => ok(server));
})));

try {
  for (const v of VARIANTS) {
    await withProgram(launcher, artifacts, v.env, async (page) => {
      await page.setRect({ width: 1000, height: 700 });
      await welcome(page, v);
      await tabsShown(page);
      await notes(page, v);
      await quickNote(page, v);
      await clipboard(page, v);
      await ports(page, v);
      await ai(page, v);
      await system(page, v);
      await settings(page, v);
    });
  }
} catch (err) {
  check('looks end-to-end run', false, err.stack);
} finally {
  endCopies();
  for (const server of servers) server.close();
}

finish('e2e looks');
