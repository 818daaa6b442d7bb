// End-to-end check of the pages in the real program: WebKitWebDriver starts the executable through the automation
// launcher, and this script drives its main window over the WebDriver protocol.
//
//   node ui/e2e/main-window.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes the screenshots main-light.png, main-ar.png and main-dark.png
// into ARTIFACT_DIR, taken from the X server (xwd). Every wait polls for a condition up to a deadline.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { xwdToPng } from './xwd-png.mjs';

const [launcherArg, artifactArg] = process.argv.slice(2);
if (!launcherArg || !artifactArg) {
  console.error('usage: main-window.mjs LAUNCHER ARTIFACT_DIR');
  process.exit(2);
}
const launcher = resolve(launcherArg);
const artifacts = resolve(artifactArg);
mkdirSync(artifacts, { recursive: true });

const DEADLINE_MS = 30_000;

async function until(what, probe) {
  const end = Date.now() + DEADLINE_MS;
  let last;
  while (Date.now() < end) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

class Driver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async call(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // No single step may hang the run.
      signal: AbortSignal.timeout(DEADLINE_MS * 2),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${json.value?.message ?? res.status}`);
    return json.value;
  }
}

// One run of the program in a home of its own, so it starts from a fresh database and leaves nothing behind.
async function withProgram(extraEnv, body) {
  const home = mkdtempSync(join(tmpdir(), 'bl-e2e-'));
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_RUNTIME_DIR: home,
    LANG: 'C.UTF-8',
    ...extraEnv,
  };
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const driver = new Driver(port);
  let session;
  try {
    await until('the WebDriver service', async () => (await driver.call('GET', '/status')).ready);
    const created = await driver.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: launcher, args: [] } } },
    });
    session = `/session/${created.sessionId}`;
    await body({
      execute: (script, args = []) => driver.call('POST', `${session}/execute/sync`, { script, args }),
      executeAsync: (script, args = []) => driver.call('POST', `${session}/execute/async`, { script, args }),
      refresh: () => driver.call('POST', `${session}/refresh`, {}),
      // The X server's own picture of the screen: it shows what the desktop shows, however the web view draws.
      screenshot: async (name) => {
        // Two animation frames: the last change has then been painted.
        await driver.call('POST', `${session}/execute/async`, {
          script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
          args: [],
        });
        const dump = execFileSync('xwd', ['-root', '-silent'], { maxBuffer: 64 << 20 });
        writeFileSync(join(artifacts, name), xwdToPng(dump));
      },
    });
  } finally {
    if (session) await driver.call('DELETE', session).catch(() => {});
    driverProcess.kill('SIGTERM');
    if (driverProcess.exitCode === null) await new Promise((r) => driverProcess.once('exit', r));
    // The program's web processes may still be writing their caches for a moment after the session ends.
    await until('the program to leave its home', async () => {
      rmSync(home, { recursive: true, force: true });
      return true;
    });
  }
}

const INVOKE = `
  const [cmd, args, done] = arguments;
  window.webkit.messageHandlers.bl.postMessage({ cmd, args }).then(done, (e) => done({ ok: false, error: String(e) }));
`;
const TAB_TEXTS = `return [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent);`;

// A fresh database has not seen the welcome screen; finish it, so the tabs show once the page has loaded again.
async function tabsShown(page) {
  const onboarding = await page.executeAsync(INVOKE, ['app_onboarding', {}]);
  if (!onboarding.ok) throw new Error(`app_onboarding: ${JSON.stringify(onboarding.error)}`);
  if (!onboarding.value.done) {
    const finished = await page.executeAsync(INVOKE, ['app_onboarding_finish', {}]);
    if (!finished.ok) throw new Error(`app_onboarding_finish: ${JSON.stringify(finished.error)}`);
    await page.refresh();
  }
  return until('the tab bar', async () => {
    const tabs = await page.execute(TAB_TEXTS);
    return tabs.length === 7 ? tabs : null;
  });
}

const checks = [];
function check(name, ok, detail = '') {
  checks.push(ok);
  console.log(`${ok ? 'ok' : 'FAILED'}: ${name}${detail ? ` (${detail})` : ''}`);
}

try {
  await withProgram({}, async (page) => {
    const tabs = await tabsShown(page);
    check('the main window shows its seven tabs', tabs[0] === 'Notes', tabs.join(', '));
    await page.screenshot('main-light.png');
    const reply = await page.executeAsync(INVOKE, ['app_set_language', { language: 'ar' }]);
    check('app_set_language answers ar', reply.ok && reply.value.resolved === 'ar', JSON.stringify(reply));
    const dir = await until('the right-to-left document', async () => {
      const d = await page.execute('return [document.documentElement.dir, document.documentElement.lang];');
      return d[0] === 'rtl' ? d : null;
    });
    check('Arabic turns the document right to left', dir[0] === 'rtl' && dir[1] === 'ar', dir.join(' '));
    await page.screenshot('main-ar.png');
  });
  // Under Xvfb there is no settings portal; the toolkit's dark theme variant is what the web view then follows.
  await withProgram({ GTK_THEME: 'Adwaita:dark' }, async (page) => {
    await tabsShown(page);
    const dark = await page.execute("return matchMedia('(prefers-color-scheme: dark)').matches;");
    check('the page follows a dark desktop', dark === true);
    await page.screenshot('main-dark.png');
  });
} catch (err) {
  check('end-to-end run', false, err.message);
}

const failed = checks.filter((ok) => !ok).length;
console.log(`e2e: ${checks.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
