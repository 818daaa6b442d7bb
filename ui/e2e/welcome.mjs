// End-to-end check of the welcome screen as a new user meets it: the first start on a fresh home shows it, Get
// started opens the tabs and writes the entry that starts the program at login, and a restart opens the tabs at
// once with what the page kept in its local storage.
//
//   BL_PROGRAM=PROGRAM node ui/e2e/welcome.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes welcome-light.png, welcome-ar.png and
// welcome-dark.png into ARTIFACT_DIR.
import { existsSync, mkdtempSync, readFileSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { INVOKE, WELCOME_SHOWN, checker, eventually, removeHome, scriptArgs, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('welcome.mjs');

const { check, finish } = checker();
const home = mkdtempSync(join(tmpdir(), 'bl-e2e-welcome-'));
// The program names itself by its resolved path in the entry that starts it at login.
const program = realpathSync(process.env.BL_PROGRAM);
const autostartEntry = join(home, 'config', 'autostart', 'dev.brimlatch.app.desktop');
const execLine = () => /^Exec=(.*)$/m.exec(readFileSync(autostartEntry, 'utf8'))?.[1] ?? null;

// After two animation frames the page has painted what it had by then.
const SETTLED = `
  const done = arguments[0];
  requestAnimationFrame(() => requestAnimationFrame(() => done({
    welcome: document.querySelector('.welcome-start') !== null,
    tabs: document.querySelector('[role="tablist"]') !== null,
  })));
`;
const HEADING = "return document.querySelector('.welcome-title')?.textContent ?? null;";
const DIRECTION = 'return document.documentElement.dir;';

async function chooseLanguage(page, code, direction) {
  await page.click(`.welcome-lang option[value="${code}"]`);
  return eventually(`the ${code} page`, async () => ((await page.execute(DIRECTION)) === direction ? true : null));
}

try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await eventually('the welcome screen', () => page.execute(WELCOME_SHOWN));
    const first = await page.executeAsync(SETTLED);
    check('the first start shows the welcome screen without the tabs', first.welcome && !first.tabs, JSON.stringify(first));
    check('it greets the user', (await page.execute(HEADING)) === 'Welcome to Brimlatch');
    // This desktop has no desktop portal and no writable /dev/uinput: the screen says a paste needs the set-up.
    const pasteNote = await eventually('the note on pasting', () =>
      page.execute("return document.querySelector('.welcome-paste')?.textContent ?? null;"));
    check('it says a picked entry cannot be pasted here yet',
      pasteNote.startsWith('On this desktop a picked clipboard entry cannot be pasted yet'), pasteNote);
    await page.screenshot('welcome-light.png');

    await chooseLanguage(page, 'ar', 'rtl');
    const arabic = await page.execute(HEADING);
    check('choosing Arabic turns the screen right to left at once', arabic === 'مرحبًا بك في Brimlatch', arabic);
    await page.screenshot('welcome-ar.png');
    await chooseLanguage(page, 'en', 'ltr');

    await page.execute("localStorage.setItem('e2e.kept', 'from the first run');");
    const tabs = await tabsShown(page);
    check('Get started opens the tabs', tabs[0] === 'Notes', tabs.join(', '));
    const exec = existsSync(autostartEntry) ? execLine() : null;
    check('Get started makes the program start at login, tray only', exec === `${program} --background`, String(exec));
    const onboarding = await page.executeAsync(INVOKE, ['app_onboarding', {}]);
    check('onboarding is done', onboarding.ok && onboarding.value.done === true, JSON.stringify(onboarding));
  }, home);

  await withProgram(launcher, artifacts, {}, async (page) => {
    await eventually('the tab bar', () => page.execute("return document.querySelector('[role=\"tablist\"]') !== null;"));
    // The page shows the tabs until the core has answered; by the time the core has answered the test as well,
    // the page's own answer has been painted.
    const onboarding = await page.executeAsync(INVOKE, ['app_onboarding', {}]);
    const again = await page.executeAsync(SETTLED);
    check(
      'a restart opens the tabs directly',
      onboarding.ok && onboarding.value.done === true && again.tabs && !again.welcome,
      JSON.stringify(again),
    );
    const kept = await page.execute("return localStorage.getItem('e2e.kept');");
    check('what the page stored before the restart reads back after it', kept === 'from the first run', String(kept));
  }, home);

  // Under Xvfb there is no settings portal; the toolkit's dark theme variant is what the web view then follows.
  await withProgram(launcher, artifacts, { GTK_THEME: 'Adwaita:dark' }, async (page) => {
    await eventually('the welcome screen', () => page.execute(WELCOME_SHOWN));
    await page.screenshot('welcome-dark.png');
  });
} catch (err) {
  check('welcome end-to-end run', false, err.message);
} finally {
  await removeHome(home);
}

finish('e2e welcome');
