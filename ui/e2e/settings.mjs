// End-to-end check of the settings tab as a new user meets it: past the welcome screen, the notes hotkey is changed
// by pressing the new keys in the hotkey panel; the new combination, pressed on the desktop, then toggles the notes
// window, and the old one no longer does.
//
//   BL_PROGRAM=PROGRAM node ui/e2e/settings.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes settings-light.png, settings-ar.png,
// settings-dark.png, settings-about-dark.png (the end of the tab) and settings-paste-none.png (the auto-paste
// section on this desktop, which has neither a writable /dev/uinput nor a desktop portal) into ARTIFACT_DIR.
import { execFileSync } from 'node:child_process';
import { INVOKE, checker, eventually, scriptArgs, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('settings.mjs');
const { check, finish } = checker();

const CTRL = '\uE009';
const ALT = '\uE00A';

const NOTES_ROW = '.hotkey-table tr[data-target="notes"]';
const notesText = `return document.querySelector('${NOTES_ROW} .hk-value')?.textContent ?? null;`;
// Every window event the page receives from now on, by name and tab.
const WATCH_EVENTS = `
  window.__e2eEvents = [];
  const deliver = window.__bl_event;
  window.__bl_event = (name, payload) => {
    // Only what the hotkeys do to windows; the services announce their status whenever it changes.
    // A shown event carries its tab in a record, a tab toggle the bare tab name.
    const tab = typeof payload === 'string' ? payload : payload?.tab ?? null;
    if (name.startsWith('window://')) window.__e2eEvents.push(name + ' ' + JSON.stringify(tab));
    return deliver(name, payload);
  };
`;
const EVENTS = 'return window.__e2eEvents;';

async function openSettings(page) {
  await tabsShown(page);
  await page.click('[role="tab"]:nth-child(7)');
  await eventually('the settings tab', () => page.execute("return document.querySelector('.settings-tab .hotkey-table') !== null;"));
}

try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await openSettings(page);
    const start = await page.execute(notesText);
    check('the notes hotkey starts at its default', start === 'Super+Alt+N', String(start));
    await page.screenshot('settings-light.png');

    // Neither road for pasting exists here: the section says so and offers the one-time set-up.
    const paste = await eventually('the auto-paste section', () => page.execute(`
      const panel = document.querySelector('.paste-settings');
      if (!panel) return null;
      panel.scrollIntoView();
      return { using: panel.querySelector('p b')?.textContent, warning: panel.querySelector('.banner.warn')?.textContent,
               setUp: [...panel.querySelectorAll('.setup-box button')].map((b) => b.textContent) };`));
    check('the section says nothing pastes on this desktop', paste.using === 'nothing that works on this desktop',
      JSON.stringify(paste));
    check('it names both missing roads and the way out', /^Picked entries are copied but cannot be pasted here: the virtual keyboard is not set up and no desktop portal offers keyboard access\. Set up instant paste once below/.test(paste.warning ?? ''),
      JSON.stringify(paste));
    check('the manual set-up is offered', paste.setUp.includes('Set up manually'), JSON.stringify(paste));
    await page.screenshot('settings-paste-none.png');
    await page.execute("document.querySelector('.settings-tab').scrollIntoView();");

    await page.click(`${NOTES_ROW} .hk-actions .btn`);
    await eventually('the recording row', () => page.execute(`return document.querySelector('${NOTES_ROW}.recording') !== null;`));
    await page.chord([CTRL, ALT, 'j']);
    await eventually('the check reply', () => page.execute(`return document.querySelector('${NOTES_ROW} .btn.primary') !== null;`));
    const shown = await page.execute(`return document.querySelector('${NOTES_ROW} kbd')?.textContent;`);
    check('the pressed keys are checked and shown', shown === 'Ctrl+Alt+J', String(shown));
    await page.click(`${NOTES_ROW} .btn.primary`);
    const saved = await eventually('the saved row', async () => {
      const text = await page.execute(notesText);
      return text === 'Ctrl+Alt+J' ? text : null;
    });
    check('Save stores the new combination', saved === 'Ctrl+Alt+J');
    const info = await page.executeAsync(INVOKE, ['hotkeys_get', {}]);
    check('the core holds it', info.ok && info.value.config.notes === 'Ctrl+Alt+J', JSON.stringify(info));

    // Presses reach the program in the order they were made: once the new one has done its work, the old one
    // before it has been seen, and did nothing.
    await page.execute(WATCH_EVENTS);
    execFileSync('xdotool', ['key', 'super+alt+n']);
    execFileSync('xdotool', ['key', 'ctrl+alt+j']);
    await eventually('the toggle of the notes window', async () => (await page.execute(EVENTS)).length > 0);
    await page.executeAsync(INVOKE, ['app_info', {}]);
    const events = await page.execute(EVENTS);
    check('the new combination toggles the notes window, the old one nothing', events.length === 1 &&
      /^window:\/\/(shown|toggle-tab) "notes"$/.test(events[0]), JSON.stringify(events));

    await page.click('[role="tab"]:nth-child(7)');
    await eventually('the settings tab', () => page.execute("return document.querySelector('.settings-tab') !== null;"));
    await page.click('.lang-select option[value="ar"]');
    await eventually('the Arabic page', async () => (await page.execute('return document.documentElement.dir;')) === 'rtl');
    await page.screenshot('settings-ar.png');
    await page.click('.lang-select option[value="auto"]');
    await eventually('the page in the system language', async () =>
      (await page.execute('return document.documentElement.dir;')) === 'ltr');
    const pref = await page.executeAsync(INVOKE, ['app_get_language', {}]);
    check('Same as system stores "auto"', pref.ok && pref.value.pref === 'auto', JSON.stringify(pref));
  });

  await withProgram(launcher, artifacts, { GTK_THEME: 'Adwaita:dark' }, async (page) => {
    await openSettings(page);
    await page.screenshot('settings-dark.png');
    await page.execute("document.querySelector('.settings-tab .quit').scrollIntoView();");
    await page.screenshot('settings-about-dark.png');
  });
} catch (err) {
  check('settings end-to-end run', false, err.message);
}

finish('e2e settings');
