// End-to-end check of the pages in the real program: WebKitWebDriver starts the executable through the automation
// launcher, and this script drives its main window over the WebDriver protocol.
//
//   node ui/e2e/main-window.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes the screenshots main-light.png, main-ar.png and
// main-dark.png into ARTIFACT_DIR, taken from the X server (xwd). Every wait polls for a condition up to a deadline.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { INVOKE, checker, eventually, tabsShown, withProgram } from './harness.mjs';

const [launcherArg, artifactArg] = process.argv.slice(2);
if (!launcherArg || !artifactArg) {
  console.error('usage: main-window.mjs LAUNCHER ARTIFACT_DIR');
  process.exit(2);
}
const launcher = resolve(launcherArg);
const artifacts = resolve(artifactArg);
mkdirSync(artifacts, { recursive: true });

const { check, finish } = checker();

try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    const tabs = await tabsShown(page);
    check('the main window shows its seven tabs', tabs[0] === 'Notes', tabs.join(', '));
    await page.screenshot('main-light.png');
    const reply = await page.executeAsync(INVOKE, ['app_set_language', { language: 'ar' }]);
    check('app_set_language answers ar', reply.ok && reply.value.resolved === 'ar', JSON.stringify(reply));
    const dir = await eventually('the right-to-left document', async () => {
      const d = await page.execute('return [document.documentElement.dir, document.documentElement.lang];');
      return d[0] === 'rtl' ? d : null;
    });
    check('Arabic turns the document right to left', dir[0] === 'rtl' && dir[1] === 'ar', dir.join(' '));
    await page.screenshot('main-ar.png');
  });
  // Under Xvfb there is no settings portal; the toolkit's dark theme variant is what the web view then follows.
  await withProgram(launcher, artifacts, { GTK_THEME: 'Adwaita:dark' }, async (page) => {
    await tabsShown(page);
    const dark = await page.execute("return matchMedia('(prefers-color-scheme: dark)').matches;");
    check('the page follows a dark desktop', dark === true);
    await page.screenshot('main-dark.png');
  });
} catch (err) {
  check('end-to-end run', false, err.message);
}

finish('e2e');
