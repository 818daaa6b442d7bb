// End-to-end check of the update banners as a user meets them, in the program built with its release channel on
// loopback: after the welcome screen no what's-new banner shows for the installed version; Check Now in the
// settings finds 0.9.1 on the loopback channel, the update banner announces it, What's New opens its notes and
// Later puts it away; the notes of the running version show after an upgrade until closed, and stay closed
// across a restart of the program.
//
//   BL_PROGRAM=LOOPBACK_PROGRAM node ui/e2e/updates.mjs LAUNCHER ARTIFACT_DIR CHANNEL_JSON
//
// CHANNEL_JSON is the build's loopback_updates.json: the port the program's endpoints name and the folder whose
// cert.pem it trusts. It needs a display (run it under scripts/with-xvfb) and writes updates-light.png,
// whatsnew-light.png and updates-dark.png into ARTIFACT_DIR.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { INVOKE, checker, eventually, removeHome, scriptArgs, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts, extra: [channelFile] } = scriptArgs('updates.mjs', ['CHANNEL_JSON']);
const channel = JSON.parse(readFileSync(channelFile, 'utf8'));

// The channel's certificate, made for this run where the program looks for it.
mkdirSync(channel.dir, { recursive: true });
const [certFile, keyFile] = [join(channel.dir, 'cert.pem'), join(channel.dir, 'key.pem')];
execFileSync('openssl', [
  'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', keyFile,
  '-out', certFile, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
], { stdio: 'ignore' });

const NOTES = '### New\n- The clipboard history opens faster.\n\n- Read more on [the download page](https://brimlatch.dev/download).';
const arch = { x64: 'x86_64', arm64: 'aarch64', ia32: 'x86', arm: 'arm' }[process.arch];
const base = `https://127.0.0.1:${channel.port}`;
const MANIFEST = JSON.stringify({
  version: '0.9.1',
  notes: NOTES,
  pub_date: '2026-11-02T10:00:00Z',
  // Nothing is installed in this run, so the package is never fetched and its signature never read.
  platforms: { [`linux-${arch}`]: { url: `${base}/pkg/brimlatch-0.9.1`, signature: 'bm90IHVzZWQ=' } },
});
const asked = [];
const server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  asked.push(req.url);
  if (req.url === '/primary/update.json') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(MANIFEST);
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((ok, fail) => {
  server.once('error', fail);
  server.listen(channel.port, '127.0.0.1', ok);
});

const { check, finish } = checker();
const home = mkdtempSync(join(tmpdir(), 'bl-e2e-updates-'));

const text = (selector) => `return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null;`;
const exists = (selector) => `return document.querySelector(${JSON.stringify(selector)}) !== null;`;
const UPDATE = '.update-banner:not(.whatsnew-banner)';
const WHATS_NEW = '.whatsnew-banner';
const SEEN = "return localStorage.getItem('bl.whatsNewSeen');";
const NOTE_ITEMS = (banner) =>
  `return [...document.querySelectorAll('${banner} .release-notes li')].map((li) => li.textContent);`;
// The page kept no value of its own beyond the what's-new mark; an older mark is what an upgrade leaves.
const UPGRADED_FROM = (version) => `localStorage.setItem('bl.whatsNewSeen', ${JSON.stringify(version)});`;

// The panel's foot in the picture, below the banners.
const SHOW_PANEL = "document.querySelector('.update-settings').scrollIntoView({ block: 'end' });";

async function openSettings(page) {
  await page.click('[role="tab"][data-mod="settings"]');
  await eventually('the updates panel', () => page.execute(exists('.update-settings')));
}

async function checkNow(page) {
  await page.click('.update-settings .update-buttons .btn:not(.primary)');
  return eventually('the update banner', async () => {
    const shown = await page.execute(text(`${UPDATE} .update-banner-text`));
    return shown === null ? null : shown;
  });
}

// After two animation frames the page has painted what a click changed.
const settled = (page) =>
  page.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');

async function whatsNewShown(page) {
  // The banner asks the core twice before it decides; once the core has answered the test too, it has painted.
  await page.executeAsync(INVOKE, ['app_onboarding', {}]);
  await settled(page);
  return page.execute(exists(WHATS_NEW));
}

try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    const tabs = await tabsShown(page);
    check('the welcome screen leads to the tabs', tabs[0] === 'Notes', tabs.join(', '));
    check('the welcome screen marks the installed version seen', (await page.execute(SEEN)) === '0.9.0');
    check('a first installation shows no what\'s-new banner', (await whatsNewShown(page)) === false);

    await openSettings(page);
    const announced = await checkNow(page);
    check('Check Now finds the release of the loopback channel', announced === 'Brimlatch 0.9.1 is available.', announced);
    check('the primary endpoint answered the check', asked.includes('/primary/update.json'), asked.join(', '));
    // The panel shows a check it started as running for a moment even when the answer came sooner.
    const found = 'Brimlatch 0.9.0 · Brimlatch 0.9.1 is available.';
    const panelLine = await eventually('the panel\'s line after the check', async () => {
      const line = await page.execute(text('.update-settings .update-line'));
      return line === found ? line : null;
    }).catch(() => page.execute(text('.update-settings .update-line')));
    check('the panel says what was found', panelLine === 'Brimlatch 0.9.0 · Brimlatch 0.9.1 is available.', panelLine);
    check('the panel offers the install', (await page.execute(text('.update-settings .btn.primary'))) === 'Update to 0.9.1');

    await page.click(`${UPDATE} .whats-new-toggle`);
    const items = await eventually('the update notes', async () => {
      const shown = await page.execute(NOTE_ITEMS(UPDATE));
      return shown.length > 0 ? shown : null;
    });
    check(
      'What’s New opens the notes of the update as one list, a link as its words',
      JSON.stringify(items) === JSON.stringify(['The clipboard history opens faster.', 'Read more on the download page.']),
      JSON.stringify(items),
    );
    check('no link of the notes can be followed', (await page.execute(exists(`${UPDATE} .release-notes a`))) === false);
    await page.execute(SHOW_PANEL);
    await page.screenshot('updates-light.png');

    await page.click(`${UPDATE} .update-banner-row > .btn:last-child`);
    await settled(page);
    check('Later puts the update banner away', (await page.execute(exists(UPDATE))) === false);
    check('the panel still offers the install', (await page.execute(text('.update-settings .btn.primary'))) === 'Update to 0.9.1');

    await page.execute(UPGRADED_FROM('0.8.1'));
    await page.refresh();
    await eventually('the what\'s-new banner', () => page.execute(exists(WHATS_NEW)));
    check('after an upgrade the banner names the version', (await page.execute(text(`${WHATS_NEW} .update-banner-text`))) === 'Brimlatch is now 0.9.0.');
    await page.click(`${WHATS_NEW} .whats-new-toggle`);
    const own = await eventually('the notes of 0.9.0', async () => {
      const shown = await page.execute(NOTE_ITEMS(WHATS_NEW));
      return shown.length > 0 ? shown : null;
    });
    check('What’s New opens the notes of the running version', own.some((item) => item.startsWith('Updates:')), JSON.stringify(own));
    await page.screenshot('whatsnew-light.png');
    await page.refresh();
    // After a reload the page may ask the core after this test does, so the banner is waited for.
    check('until closed it shows again at the next load',
      (await eventually('the what\'s-new banner after the reload', () => page.execute(exists(WHATS_NEW)))) === true);
    await page.click(`${WHATS_NEW} .btn.icon-only`);
    await settled(page);
    check('Close puts the what\'s-new banner away', (await page.execute(exists(WHATS_NEW))) === false);
    check('closing marks the version seen', (await page.execute(SEEN)) === '0.9.0');
  }, home);

  // Under Xvfb there is no settings portal; the toolkit's dark theme variant is what the web view then follows.
  await withProgram(launcher, artifacts, { GTK_THEME: 'Adwaita:dark' }, async (page) => {
    await eventually('the tab bar', () => page.execute(exists('[role="tablist"]')));
    check('a closed what\'s-new banner stays closed after a restart', (await whatsNewShown(page)) === false);
    check('the update found before the restart is not announced again unasked', (await page.execute(exists(UPDATE))) === false);

    await page.execute(UPGRADED_FROM('0.8.1'));
    await page.refresh();
    await eventually('the what\'s-new banner', () => page.execute(exists(WHATS_NEW)));
    await page.click(`${WHATS_NEW} .whats-new-toggle`);
    await openSettings(page);
    await checkNow(page);
    await page.click(`${UPDATE} .whats-new-toggle`);
    await eventually('the update notes', async () => (await page.execute(NOTE_ITEMS(UPDATE))).length > 0);
    check('the page follows a dark desktop', await page.execute("return matchMedia('(prefers-color-scheme: dark)').matches;"));
    await page.execute(SHOW_PANEL);
    await page.screenshot('updates-dark.png');
  }, home);
} catch (err) {
  check('updates end-to-end run', false, err.message);
} finally {
  server.close();
  await removeHome(home);
}

finish('e2e updates');
