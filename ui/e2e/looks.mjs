// End-to-end look at the pages as a new user meets them, on a screen of 1280 by 800: the welcome screen, a note with
// a checklist, the quick-note popup, the ports table in a small window, the AI and system
// tabs, the settings with a hotkey being recorded, the update check and the sync forms. Each screen is taken in the
// light and the dark theme and in Arabic and Japanese, and what the DOM can tell is checked on it.
//
//   XVFB_SCREEN=1280x800x24 scripts/with-xvfb node ui/e2e/looks.mjs LAUNCHER ARTIFACT_DIR
//
// It writes looks-<screen>-<variant>.png into ARTIFACT_DIR.
import { readFileSync } from 'node:fs';

import { INVOKE, WELCOME_SHOWN, checker, eventually, scriptArgs, switchToLabel, tabsShown, withProgram } from './harness.mjs';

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
  await page.setRect({ width: 560, height: 420 });
  const fit = await eventually('the small window', () => page.execute(`
    if (innerWidth > 560) return null;
    const row = document.querySelector('.ports-row');
    const actions = row.querySelector('.ports-actions').getBoundingClientRect();
    const content = document.querySelector('.content');
    return [innerWidth, Math.round(actions.left), Math.round(actions.right), content.scrollWidth <= content.clientWidth];`));
  check(`${v.name}: at 560x420 the actions of a port are in sight without scrolling sideways`,
    fit[1] >= 0 && fit[2] <= fit[0] && fit[3] === true, fit.join(' '));
  await page.screenshot(`looks-ports-560-${v.name}.png`);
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

try {
  for (const v of VARIANTS) {
    await withProgram(launcher, artifacts, v.env, async (page) => {
      await page.setRect({ width: 1000, height: 700 });
      await welcome(page, v);
      await tabsShown(page);
      await notes(page, v);
      await quickNote(page, v);
      await ports(page, v);
      await ai(page, v);
      await system(page, v);
      await settings(page, v);
    });
  }
} catch (err) {
  check('looks end-to-end run', false, err.stack);
}

finish('e2e looks');
