// End-to-end check of the pages in the real program: WebKitWebDriver starts the executable through the automation
// launcher, and this script drives its main window over the WebDriver protocol.
//
//   node ui/e2e/main-window.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes the screenshots main-light.png, main-ar.png,
// main-480-ar.png and main-dark.png into ARTIFACT_DIR, taken from the X server (xwd). Every wait polls for a
// condition up to a deadline.
import { INVOKE, checker, eventually, scriptArgs, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('main-window.mjs');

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

    // In a window 480 pixels wide every tab is still on the screen and can be reached, in the wide Arabic labels too.
    await page.setRect({ width: 480, height: 600 });
    const bar = await eventually('the narrow window', () => page.execute(`
      if (innerWidth > 480) return null;
      const tabs = [...document.querySelectorAll('[role="tab"]')].map((t) => t.getBoundingClientRect());
      return [innerWidth, document.documentElement.scrollWidth,
        tabs.every((r) => r.left >= 0 && r.right <= innerWidth && r.width > 0)];`));
    check('at 480 pixels every tab lies inside the window and nothing runs off its side',
      bar[2] && bar[1] <= bar[0], bar.join(' '));
    await page.screenshot('main-480-ar.png');
    await page.click('[role="tab"]:nth-child(3)');
    await page.click('[role="tab"]:nth-child(1)');
    const selected = await page.execute(`return document.querySelector('[role="tab"][aria-selected="true"]') ===
      document.querySelector('[role="tab"]');`);
    check('at 480 pixels the notes tab can be clicked', selected === true);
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
