// End-to-end check of the hotkeys on a desktop with a real window manager (xfwm4), as a new user meets them: past
// the welcome screen and with a quick-note hotkey recorded in the settings, each hotkey pressed on the keyboard
// (XTEST, through xdotool) brings its window to the front, and pressed again with that window in front hides it.
// The clipboard popup, shown under a pointer at rest, keeps the newest entry selected, and hides when the user goes
// to another of our windows by its hotkey or clicks into another program. A hotkey recorded on a German layout is
// the one its key caps read and works with the same keys.
//
//   node ui/e2e/hotkeys.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb), starts the window manager on it itself, and writes
// hotkeys-popup.png into ARTIFACT_DIR.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { INVOKE, checker, clickInView, copyElsewhere, endCopies, eventually, scriptArgs, switchToLabel, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('hotkeys.mjs');
const { check, finish } = checker();

const CTRL = '\uE009';
const ALT = '\uE00A';
const ENTER = '\uE007';

// The window manager keeps its settings in a home of its own, so the run leaves nothing in the user's.
async function startWindowManager() {
  const home = mkdtempSync(join(tmpdir(), 'bl-e2e-wm-'));
  const wm = spawn('xfwm4', ['--compositor=off', '--sm-client-disable'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') },
    stdio: 'ignore',
  });
  await eventually('the window manager', () =>
    spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).stdout.toString().includes('window id'));
  return async () => {
    const gone = new Promise((r) => wm.once('exit', r));
    wm.kill('SIGTERM');
    await gone;
    rmSync(home, { recursive: true, force: true });
  };
}

const press = (keys) => execFileSync('xdotool', ['key', keys]);
// What the X server shows: whether a window of that title is mapped, and the title of the one with the focus.
const shown = (title) => spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).status === 0;
const focusedTitle = () => spawnSync('xdotool', ['getwindowfocus', 'getwindowname']).stdout.toString().trim();
const inFront = (title) => shown(title) && focusedTitle() === title;

const ACTIVE_TAB = `return document.querySelector('[role="tab"][aria-selected="true"]')?.textContent ?? null;`;
const QUICK_ROW = '.hotkey-table tr[data-target="quick-note"]';
const POPUP_TEXTS = `return [...document.querySelectorAll('.clip-list .clip-text')].map((e) => e.textContent);`;
const POPUP_QUERY = `return document.querySelector('.popup-search').value;`;
const POPUP_SELECTED = `return document.querySelector('.clip-list .clip-row.selected .clip-text')?.textContent ?? null;`;

async function recordQuickNote(page) {
  await page.click('[role="tab"]:nth-child(7)');
  await eventually('the hotkey panel', () => page.execute(`return document.querySelector('${QUICK_ROW}') !== null;`));
  await clickInView(page, `${QUICK_ROW} .hk-actions .btn`);
  await eventually('the recording row', () => page.execute(`return document.querySelector('${QUICK_ROW}.recording') !== null;`));
  await page.chord([CTRL, ALT, 'q']);
  await eventually('the check reply', () => page.execute(`return document.querySelector('${QUICK_ROW} .btn.primary') !== null;`));
  await clickInView(page, `${QUICK_ROW} .btn.primary`);
  await eventually('the saved quick-note hotkey', async () =>
    (await page.execute(`return document.querySelector('${QUICK_ROW} .hk-value')?.textContent;`)) === 'Ctrl+Alt+Q');
}

const PORTS_ROW = '.hotkey-table tr[data-target="ports"]';

// Records a hotkey with keys pressed on the keyboard as the X server has it (its layout), in the main window shown
// in front on the settings tab.
async function recordWithKeys(page, row, keys) {
  await switchToLabel(page, 'main');
  await page.executeAsync(INVOKE, ['app_show', { target: 'notes' }]);
  await eventually('the main window in front', () => inFront('Brimlatch'));
  await page.click('[role="tab"]:nth-child(7)');
  await eventually('the hotkey panel', () => page.execute(`return document.querySelector('${row}') !== null;`));
  await clickInView(page, `${row} .hk-actions .btn`);
  await eventually('the recording row', () => page.execute(`return document.querySelector('${row}.recording') !== null;`));
  // The row is drawn before its key listeners are in place; they are by the second frame after it.
  await page.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  press(keys);
  // The row is drawn anew at each reply, so the button is found and pressed in one go.
  await eventually('the check reply saved', () =>
    page.execute(`const save = document.querySelector('${row} .btn.primary'); save?.click(); return save != null;`));
}

const stopWindowManager = await startWindowManager();
try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    // The first showing of the popup, with another program in front, typed into as soon as it shows: its page loads
    // as it is first shown and draws its view a moment after the window appears, and the keys typed meanwhile are
    // the search's all the same.
    const before = spawn('xlogo', ['-geometry', '200x200+0+0'], { stdio: 'ignore' });
    try {
      await eventually('the other program', () => shown('xlogo'));
      execFileSync('xdotool', ['mousemove', '100', '100', 'click', '1']);
      await eventually('xlogo in front', () => focusedTitle() === 'xlogo');
      // Typed from the moment the window is on the screen: what comes before is the program in front's.
      execFileSync('xdotool', ['key', 'super+alt+v', 'search', '--sync', '--onlyvisible', '--name', '^Clipboard$',
        'type', '--delay', '20', 'newest']);
      await eventually('the clipboard popup in front for the typed keys', () => inFront('Clipboard'));
      await switchToLabel(page, 'clip-popup');
      const typed = await eventually('the typed query', async () => (await page.execute(POPUP_QUERY)) === 'newest')
        .catch(() => false);
      check('every key typed from the moment it shows reaches the search of the popup shown the first time', typed,
        JSON.stringify(await page.execute(POPUP_QUERY)));
      press('Escape');
      press('Escape');
      await eventually('the popup hidden by Escape', () => !shown('Clipboard'));
      await switchToLabel(page, 'main');
    } finally {
      before.kill();
    }
    await recordQuickNote(page);
    await page.click('[role="tab"]:nth-child(1)');
    const notesTab = await page.execute(ACTIVE_TAB);
    await eventually('the main window in front', () => inFront('Brimlatch'));

    // The main window in front on another tab: the ports hotkey switches to ports, and once more hides it.
    press('super+alt+p');
    await eventually('the ports tab', async () => (await page.execute(ACTIVE_TAB)) !== notesTab);
    await eventually('the main window still in front', () => inFront('Brimlatch'));
    press('super+alt+p');
    const portsHid = await eventually('the main window hidden by the ports hotkey', () => !shown('Brimlatch'))
      .catch(() => false);
    check('the ports hotkey hides the main window in front on the ports tab', portsHid, focusedTitle());

    const targets = [['super+alt+n', 'Brimlatch'], ['super+alt+v', 'Clipboard'], ['ctrl+alt+q', 'Quick note']];
    for (const [keys, title] of targets) {
      press(keys);
      const front = await eventually(`${title} in front after ${keys}`, () => inFront(title)).catch(() => false);
      check(`${keys} brings ${title} to the front`, front, focusedTitle());
      press(keys);
      const hid = await eventually(`${title} hidden by ${keys}`, () => !shown(title)).catch(() => false);
      check(`${keys} pressed again hides ${title}`, hid);
    }

    // Auto-paste on, on a desktop with neither paste road: no /dev/uinput, no portal on the run's own bus.
    await page.executeAsync(INVOKE, ['clip_set_auto_paste', { enabled: true }]);
    // Five copies, newest last; the popup opens at the screen's centre, where the pointer rests.
    const texts = ['oldest', 'older', 'middle', 'newer', 'newest'];
    for (const text of texts) {
      copyElsewhere(text);
      await eventually(`"${text}" in the history`, async () => {
        const listed = await page.executeAsync(INVOKE, ['clip_list', { limit: 1 }]);
        return listed.ok && listed.value[0]?.preview === text;
      });
    }
    execFileSync('xdotool', ['mousemove', '640', '512']);
    press('super+alt+v');
    await eventually('the clipboard popup in front', () => inFront('Clipboard'));
    await switchToLabel(page, 'clip-popup');
    await eventually('the five entries in the popup', async () => (await page.execute(POPUP_TEXTS)).length === 5);
    // Painted twice over: whatever the web view makes of the pointer under the new rows has happened.
    await page.screenshot('hotkeys-popup.png');
    const selected = await page.execute(POPUP_SELECTED);
    check('the popup under a resting pointer keeps the newest entry selected', selected === 'newest', String(selected));

    // The first move of the pointer is the user's: it selects the row under it.
    execFileSync('xdotool', ['mousemove_relative', '--', '0', '4']);
    const moved = await eventually('a row selected by the first move', async () =>
      (await page.execute(POPUP_SELECTED)) !== 'newest').catch(() => false);
    const picked = await page.execute(POPUP_SELECTED);
    check('the first pointer move over the shown popup selects the row under it', moved, String(picked));

    // Where no paste can reach the window, Enter copies and says so the first time, and the hints say copy.
    const hints = await page.execute(`return [...document.querySelectorAll('.popup-hint .hint')].map((h) => h.textContent);`);
    check('the popup hints name copy for Enter where pasting is not set up', hints[0] === 'Entercopy', hints.join(' | '));
    await page.chord([ENTER]);
    const told = await eventually('the word that pasting is not set up', async () =>
      (await page.execute(`return document.querySelector('.clip-banner')?.textContent ?? '';`)).includes('not set up'))
      .catch(() => false);
    const copied = spawnSync('xclip', ['-o', '-selection', 'clipboard']).stdout.toString();
    check('Enter copies the entry and says once that pasting is not set up', told && shown('Clipboard') && copied === picked,
      `told ${told}, shown ${shown('Clipboard')}, focus ${focusedTitle()}, copied ${JSON.stringify(copied)}, ` +
      `banner ${await page.execute(`return document.querySelector('.clip-banner')?.textContent ?? '';`)}`);
    await page.chord([ENTER]);
    const hidden = await eventually('the popup hidden by the second Enter', () => !shown('Clipboard')).catch(() => false);
    check('the next Enter copies and hides the popup', hidden);

    // A popup goes away when the user goes elsewhere: to another of our windows by its hotkey, or into another
    // program by a click.
    const other = spawn('xlogo', ['-geometry', '200x200+0+0'], { stdio: 'ignore' });
    try {
      await eventually('the other program', () => shown('xlogo'));
      for (const [keys, title] of [['super+alt+n', 'Brimlatch'], ['ctrl+alt+q', 'Quick note']]) {
        press('super+alt+v');
        await eventually(`the clipboard popup in front before ${keys}`, () => inFront('Clipboard'));
        press(keys);
        await eventually(`${title} in front over the popup`, () => inFront(title));
        const gone = await eventually(`the popup hidden after ${keys}`, () => !shown('Clipboard')).catch(() => false);
        check(`the clipboard popup hides when ${keys} brings ${title} up`, gone, focusedTitle());
        execFileSync('xdotool', ['mousemove', '100', '100', 'click', '1']);
        await eventually(`xlogo in front after the click`, () => focusedTitle() === 'xlogo');
        check(`${title} and the popup stay away after a click into another program`,
          !shown('Clipboard') && (title === 'Brimlatch' || !shown(title)), focusedTitle());
      }
      press('super+alt+v');
      await eventually('the clipboard popup in front once more', () => inFront('Clipboard'));
      execFileSync('xdotool', ['mousemove', '100', '100', 'click', '1']);
      const clicked = await eventually('the popup hidden by a click elsewhere', () => !shown('Clipboard')).catch(() => false);
      check('a click into another program hides the clipboard popup', clicked, focusedTitle());

    } finally {
      other.kill();
    }

    // On a German layout the key with Z on it is where QWERTY has Y. The hotkey recorded with it is the one its key
    // caps read, and the same keys bring its window up.
    execFileSync('setxkbmap', ['de']);
    try {
      await recordWithKeys(page, PORTS_ROW, 'super+alt+z');
      const saved = await eventually('the saved ports hotkey', async () =>
        (await page.execute(`return document.querySelector('${PORTS_ROW} .hk-value')?.textContent;`)) === 'Super+Alt+Z')
        .catch(() => false);
      check('Super+Alt+Z pressed on a German layout is saved as Super+Alt+Z', saved,
        String(await page.execute(`return document.querySelector('${PORTS_ROW} .hk-value')?.textContent;`)));
      const settingsTab = await page.execute(ACTIVE_TAB);
      press('super+alt+z');
      const opened = await eventually('the ports tab by the German keys', async () =>
        (await page.execute(ACTIVE_TAB)) !== settingsTab).catch(() => false);
      check('the same keys bring the ports up on the German layout', opened, String(await page.execute(ACTIVE_TAB)));
    } finally {
      execFileSync('setxkbmap', ['us']);
    }
  });
} catch (err) {
  check('hotkeys end-to-end run', false, err.stack);
} finally {
  endCopies();
  await stopWindowManager();
}

finish('e2e hotkeys');
