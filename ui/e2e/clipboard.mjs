// End-to-end check of the clipboard history in the real program, as a new user meets it: past the welcome screen, a
// text copied by another program (xclip) appears in the clipboard tab, a click puts it back on the clipboard, a pin
// sticks, a pause of 15 minutes keeps a copy out of the history until recording is turned back on. The popup is
// driven the same way through its own page: a search, the arrows, Ctrl+Enter to copy, Escape to empty and to hide.
//
//   node ui/e2e/clipboard.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes clipboard-tab and clipboard-popup screenshots,
// light and dark, into ARTIFACT_DIR.
import { execFileSync } from 'node:child_process';
import { INVOKE, checker, copyElsewhere, endCopies, eventually, scriptArgs, switchToLabel, tabsShown, windowRect, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('clipboard.mjs');

const { check, finish } = checker();

const clipboardNow = () =>
  execFileSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5_000, stdio: ['ignore', 'pipe', 'ignore'] })
    .toString();

const ROW_TEXTS = `return [...document.querySelectorAll('.clip-history .clip-content')].map((e) => e.textContent);`;
const rowIndex = (page, text) => page.execute(
  `return [...document.querySelectorAll('.clip-history .clip-content')].findIndex((e) => e.textContent === arguments[0]) + 1;`,
  [text]);
const POPUP_TEXTS = `return [...document.querySelectorAll('.clip-list .clip-text')].map((e) => e.textContent);`;
const POPUP_SELECTED = `return document.querySelector('.clip-list .clip-row.selected .clip-text')?.textContent ?? null;`;
const POPUP_QUERY = `return document.querySelector('.popup-search').value;`;

async function listed(page, text) {
  try {
    return await eventually(`"${text}" in the clipboard tab`, async () => (await page.execute(ROW_TEXTS)).includes(text));
  } catch (err) {
    const status = await page.executeAsync(INVOKE, ['clip_status', {}]);
    const stored = await page.executeAsync(INVOKE, ['clip_list', { limit: 10 }]);
    throw new Error(`${err.message}; the tab shows ${JSON.stringify(await page.execute(ROW_TEXTS))}, the core holds ${
      JSON.stringify(stored.value?.map((entry) => entry.preview))}, the status is ${
      JSON.stringify(status.value)}, the clipboard holds ${JSON.stringify(clipboardNow())}`);
  }
}

async function openClipboardTab(page) {
  await tabsShown(page);
  await page.click('[role="tab"]:nth-child(2)');
  await eventually('the clipboard tab', () => page.execute("return document.querySelector('.clipboard .search') !== null;"));
}

// Every window of the program is a page of the session: the popup is shown, then its page is found.
async function switchToPopup(page) {
  const from = await page.currentWindow();
  const shown = await page.executeAsync(INVOKE, ['app_show', { target: 'clipboard' }]);
  if (!shown.ok) throw new Error(`app_show: ${JSON.stringify(shown.error)}`);
  await switchToLabel(page, 'clip-popup');
  return from;
}

// The popup's top edge is drawn in the clipboard colour: seen on the screen, the page has reached it.
const CLIP_BLUE = [10, 132, 255];
async function popupOnScreen(page, name) {
  const rect = windowRect('Clipboard');
  return eventually('the clipboard popup on the screen', async () => {
    const shot = await page.screenshot(name);
    const [r, g, b] = shot.rgb(rect.x + Math.floor(rect.width / 2), rect.y + 1);
    return r === CLIP_BLUE[0] && g === CLIP_BLUE[1] && b === CLIP_BLUE[2];
  });
}

try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await openClipboardTab(page);
    copyElsewhere('kubectl get pods -A');
    await listed(page, 'kubectl get pods -A');
    check('a text copied in another program appears in the clipboard tab', true);

    copyElsewhere('https://example.org/docs');
    await listed(page, 'https://example.org/docs');
    const first = await rowIndex(page, 'kubectl get pods -A');
    await page.click(`.clip-history > li:nth-child(${first}) .clip-main`);
    const toast = await eventually('the copy toast', () => page.execute(
      "return document.querySelector('.clipboard .toast')?.textContent ?? null;"));
    const back = await eventually('the text back on the clipboard', () => clipboardNow() === 'kubectl get pods -A');
    // The program counts every clipboard change in the next 1.5 s as its own write and records none of them.
    const ownWriteDone = Date.now();
    check('a click on an entry puts it back on the clipboard', back && toast === 'Copied to clipboard', toast);
    const order = await eventually('the copied entry on top', async () => {
      const texts = await page.execute(ROW_TEXTS);
      return texts[0] === 'kubectl get pods -A' ? texts : null;
    });
    check('the copied entry moves to the top and is not stored twice', order.length === 2, order.join(' | '));

    await page.click('.clip-history > li:nth-child(1) .icon.pin');
    await eventually('the pinned row', () => page.execute(
      "return document.querySelector('.clip-history > li:nth-child(1)').classList.contains('pinned');"));
    const pinned = await page.executeAsync(INVOKE, ['clip_list', { limit: 1 }]);
    check('the pin button pins the entry', pinned.value[0].pinned === true && pinned.value[0].preview === 'kubectl get pods -A');

    await page.click('.recording.on .btn');
    await page.click('.recording .menu .menu-item:nth-of-type(1)');
    const paused = await eventually('the paused control', () => page.execute(
      "return document.querySelector('.recording.paused')?.textContent ?? null;"));
    check('a pause for 15 minutes shows when recording turns back on', /\(in 15 min\)/.test(paused), paused);
    const status = await page.executeAsync(INVOKE, ['clip_status', {}]);
    const left = status.value.pausedUntil - Date.now();
    check('the core pauses for 15 minutes', status.value.paused && left > 14 * 60_000 && left <= 15 * 60_000,
      JSON.stringify(status.value));
    await page.screenshot('clipboard-tab-paused-light.png');

    copyElsewhere('password-while-paused');
    await eventually('the copy made while paused to be on the clipboard', () => clipboardNow() === 'password-while-paused');
    await page.click('.recording.paused .btn.primary');
    await eventually('recording again', () => page.execute("return document.querySelector('.recording.on') !== null;"));
    await eventually('the end of the program\'s own-write window', () => Date.now() - ownWriteDone > 1_600);
    copyElsewhere('after the pause');
    await listed(page, 'after the pause');
    const texts = await page.execute(ROW_TEXTS);
    check('a copy made during the pause is not recorded, one after it is', !texts.includes('password-while-paused'),
      texts.join(' | '));
    await page.screenshot('clipboard-tab-light.png');

    // The popup.
    const main = await switchToPopup(page);
    await eventually('the popup list', async () => (await page.execute(POPUP_TEXTS)).length === 3);
    check('the popup reaches the screen', await popupOnScreen(page, 'clipboard-popup-light.png'));
    await page.type('.popup-search', 'after');
    await eventually('the query', async () => (await page.execute(POPUP_TEXTS)).length === 1);
    await page.type('.popup-search', '\uE00C');
    await eventually('the query emptied', async () => (await page.execute(POPUP_QUERY)) === '');
    const stillShown = await page.executeAsync(INVOKE, ['window:is_visible', {}]);
    check('Escape with a query empties it and keeps the popup', stillShown.value === true, JSON.stringify(stillShown));
    await page.type('.popup-search', 'o');
    await eventually('the search of the popup', async () => (await page.execute(POPUP_TEXTS)).length === 2);
    await page.type('.popup-search', '\uE015');
    const selected = await eventually('the second row selected', async () => {
      const s = await page.execute(POPUP_SELECTED);
      return s === 'https://example.org/docs' ? s : null;
    });
    check('ArrowDown selects the next row of the search', selected === 'https://example.org/docs', selected);
    await page.type('.popup-search', '\uE009\uE007\uE000');
    await eventually('the chosen entry on the clipboard', () => clipboardNow() === 'https://example.org/docs');
    const hidden = await eventually('the popup to hide', async () => {
      const visible = await page.executeAsync(INVOKE, ['window:is_visible', {}]);
      return visible.ok && visible.value === false;
    });
    check('Ctrl+Enter in the popup copies the entry and hides the popup', hidden);

    // Enter pastes while auto-paste is on, where a paste can reach the window: no desktop portal runs on the test's
    // bus and there is no /dev/uinput, so Enter copies, and the popup says so instead of hiding.
    await switchToPopup(page);
    await eventually('the popup list', async () => (await page.execute(POPUP_TEXTS)).length === 3);
    await page.type('.popup-search', '\uE007');
    const banner = await eventually('the popup banner', () => page.execute(
      "return document.querySelector('.clip-banner')?.textContent ?? null;"));
    check('Enter with auto-paste on and no paste road copies and says pasting is not set up', banner.includes('not set up'), banner);
    await page.switchTo(main);
  });

  await withProgram(launcher, artifacts, { GTK_THEME: 'Adwaita:dark' }, async (page) => {
    await openClipboardTab(page);
    for (const text of ['git status --short', 'docker compose up -d', 'Meeting notes:\n- ship the release\n- tell the team']) {
      copyElsewhere(text);
      await listed(page, text);
    }
    await page.click('.clip-history > li:nth-child(2) .icon.pin');
    await eventually('the pinned row', () => page.execute("return document.querySelector('.clip-entry.pinned') !== null;"));
    await page.screenshot('clipboard-tab-dark.png');
    await switchToPopup(page);
    await eventually('the popup list', async () => (await page.execute(POPUP_TEXTS)).length === 3);
    check('the popup reaches the screen in the dark', await popupOnScreen(page, 'clipboard-popup-dark.png'));
    await page.type('.popup-search', '\uE00C');
    const gone = await eventually('the popup to hide on Escape', async () => {
      const visible = await page.executeAsync(INVOKE, ['window:is_visible', {}]);
      return visible.ok && visible.value === false;
    });
    check('Escape with an empty query hides the popup', gone);
  });
} catch (err) {
  check('clipboard end-to-end run', false, err.stack);
} finally {
  endCopies();
}

finish('e2e clipboard');
