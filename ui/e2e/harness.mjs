// The pieces every end-to-end script shares: the polling wait, the WebDriver client, one run of the program under
// WebKitWebDriver, the raw command call and the way past the welcome screen to the main window's tabs.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { readXwd, xwdToPng } from './xwd-png.mjs';

export const DEADLINE_MS = 30_000;

// The words a script is started with: the launcher, the folder its screenshots go to (made here), and the further
// ones `extra` names, all as absolute paths. A word missing ends the run with the usage line.
export function scriptArgs(script, extra = []) {
  const names = ['LAUNCHER', 'ARTIFACT_DIR', ...extra];
  const words = process.argv.slice(2, 2 + names.length);
  if (words.length < names.length || words.some((word) => !word)) {
    console.error(`usage: ${script} ${names.join(' ')}`);
    process.exit(2);
  }
  const [launcher, artifacts, ...rest] = words.map((word) => resolve(word));
  mkdirSync(artifacts, { recursive: true });
  return { launcher, artifacts, extra: rest };
}

// Polls `probe` until it gives a true value, which it returns; past the deadline it fails naming `what` and the
// probe's last error.
export async function eventually(what, probe) {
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

export class Driver {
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

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

async function findElement(driver, session, selector) {
  const found = await driver.call('POST', `${session}/element`, { using: 'css selector', value: selector });
  return found[ELEMENT];
}

// True once no program holds the lock that an instance keeps beside its socket until its process ends.
function programGone(home) {
  return spawnSync('flock', ['--nonblock', join(home, 'brimlatch.sock.instance'), 'true']).status === 0;
}

// The environment of a program whose data, settings, caches and runtime files all stay inside `home`.
export function homeEnv(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_RUNTIME_DIR: home,
    LANG: 'C.UTF-8',
    // The main loop's watchdog writes a line for every turn that held the loop; slowTurns reads them.
    SPDLOG_LEVEL: 'info,framework::loop=debug',
  };
}

// A turn of the program's main loop whose own work took longer than this fails the run, unless a page was loading
// for the first time. Its work is the main thread's processor time: on a loaded machine a turn's time on the clock
// also counts its wait for a processor, so a turn held that long by the clock alone is only told.
const HELD_MS = 250;

// The watchdog's lines of turns held over HELD_MS outside a page's first load: by their own work, and by the clock
// alone.
export function slowTurns(logText) {
  const turns = { worked: [], waited: [] };
  for (const line of logText.split('\n')) {
    if (!line.includes('a turn of the main loop held it') || line.includes('first_load=yes')) continue;
    const ms = Number(/ ms=(\d+)/.exec(line)?.[1] ?? 0);
    const cpu = Number(/ cpu_ms=(\d+)/.exec(line)?.[1] ?? ms);
    if (cpu > HELD_MS) turns.worked.push(line);
    else if (ms > HELD_MS) turns.waited.push(line);
  }
  return turns;
}

function logOf(home) {
  const dir = join(home, 'data', 'dev.brimlatch.app', 'logs');
  return existsSync(dir) ? readdirSync(dir).map((name) => readFileSync(join(dir, name), 'utf8')).join('') : '';
}

// One run of the program. Without a home it gets one of its own, so it starts from a fresh database and leaves
// nothing behind; a home given by the caller is kept, so a second run can find what the first one stored.
export async function withProgram(launcher, artifacts, extraEnv, body, keptHome = null) {
  const home = keptHome ?? mkdtempSync(join(tmpdir(), 'bl-e2e-'));
  const port = await freePort();
  const env = { ...homeEnv(home), ...extraEnv };
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const driver = new Driver(port);
  let session;
  let failed = true;
  try {
    await eventually('the WebDriver service', async () => (await driver.call('GET', '/status')).ready);
    const created = await driver.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: launcher, args: [] } } },
    });
    session = `/session/${created.sessionId}`;
    await body({
      execute: (script, args = []) => driver.call('POST', `${session}/execute/sync`, { script, args }),
      executeAsync: (script, args = []) => driver.call('POST', `${session}/execute/async`, { script, args }),
      refresh: () => driver.call('POST', `${session}/refresh`, {}),
      windows: () => driver.call('GET', `${session}/window/handles`),
      currentWindow: () => driver.call('GET', `${session}/window`),
      setRect: (rect) => driver.call('POST', `${session}/window/rect`, rect),
      switchTo: (handle) => driver.call('POST', `${session}/window`, { handle }),
      // Real key presses and clicks on the first element that matches the selector, as a user would give them.
      type: async (selector, text) => {
        const element = await findElement(driver, session, selector);
        await driver.call('POST', `${session}/element/${element}/value`, { text });
      },
      // A pointer goes only where the window shows: a row below the fold is scrolled to first, as a user would.
      hover: async (selector) => {
        const element = await findElement(driver, session, selector);
        await driver.call('POST', `${session}/execute/sync`, {
          script: "arguments[0].scrollIntoView({ block: 'nearest', inline: 'nearest' });",
          args: [{ [ELEMENT]: element }],
        });
        await driver.call('POST', `${session}/actions`, {
          actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
            { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: element }, x: 0, y: 0 },
          ] }],
        });
      },
      // Keys pressed together, as WebDriver key values ('\uE009' Ctrl, '\uE00A' Alt, '\uE03D' Meta), then let
      // go in the reverse order.
      chord: (keys) => driver.call('POST', `${session}/actions`, {
        actions: [{ type: 'key', id: 'keyboard', actions: [
          ...keys.map((value) => ({ type: 'keyDown', value })),
          ...[...keys].reverse().map((value) => ({ type: 'keyUp', value })),
        ] }],
      }),
      click: async (selector) => {
        const element = await findElement(driver, session, selector);
        await driver.call('POST', `${session}/element/${element}/click`, {});
      },
      // The X server's own picture of the screen: it shows what the desktop shows, however the web view draws.
      // Its pixels come back too, for checks of what reached the screen.
      screenshot: async (name) => {
        // Two animation frames: the last change has then been painted.
        await driver.call('POST', `${session}/execute/async`, {
          script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
          args: [],
        });
        const dump = execFileSync('xwd', ['-root', '-silent'], { env, maxBuffer: 64 << 20 });
        writeFileSync(join(artifacts, name), xwdToPng(dump));
        return readXwd(dump);
      },
    });
    failed = false;
  } finally {
    if (session) await driver.call('DELETE', session).catch(() => {});
    driverProcess.kill('SIGTERM');
    if (driverProcess.exitCode === null) await new Promise((r) => driverProcess.once('exit', r));
    // The driver may leave the program running after it has gone itself. Quit it as a user would, and wait until
    // the process has ended: a next run would otherwise meet it on the display and the session bus.
    spawnSync(launcher, ['quit'], { env, stdio: 'ignore' });
    await eventually('the program to end', () => programGone(home));
    if (failed) printLog(home);
    const held = slowTurns(logOf(home));
    if (held.waited.length > 0) console.log(`note: the main loop waited:\n${held.waited.join('\n')}`);
    if (keptHome === null) await removeHome(home);
    if (held.worked.length > 0 && !failed) throw new Error(`the main loop was held:\n${held.worked.join('\n')}`);
  }
}

// The end of what the program logged, for a run that failed: what a page shows of a fault often says too little.
function printLog(home) {
  const dir = join(home, 'data', 'dev.brimlatch.app', 'logs');
  for (const name of existsSync(dir) ? readdirSync(dir) : []) {
    const lines = readFileSync(join(dir, name), 'utf8').trimEnd().split('\n').slice(-80);
    console.error(`--- the last ${lines.length} lines of the program's log ${name}:\n${lines.join('\n')}`);
  }
}

// A child started for a run, ended at its close. With `lineFd` (its standard output, 1, or a pipe of its own, 3),
// `firstLine` resolves to the first line the child writes there, or fails when the child ends first.
function startChild(program, args, options, lineFd = null) {
  const child = spawn(program, args, options);
  const firstLine = lineFd === null ? null : new Promise((ok, fail) => {
    let text = '';
    child.stdio[lineFd].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) ok(text.slice(0, text.indexOf('\n')));
    });
    child.once('exit', (code) => fail(new Error(`${program} ended (${code}) before it was ready`)));
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    // An X server can take a signal just as it goes to sleep and then sleep on, unwoken, for minutes: it is told
    // again until it has gone, and killed if it still has not after ten seconds.
    let tries = 0;
    const again = setInterval(() => child.kill(++tries <= 50 ? 'SIGTERM' : 'SIGKILL'), 200);
    child.kill('SIGTERM');
    await gone;
    clearInterval(again);
  };
  return { child, firstLine, stop };
}

const BARE_BUS = join(dirname(fileURLToPath(import.meta.url)), '../../support/testing/data/bus-without-services.conf');
const KEYRING_PASSWORD = 'test-keyring-password';

// A desktop of its own for one program among several: an X server, a session bus on which nothing starts by
// itself (so the single-instance hand-over, the tray and the secret store never meet another program's), and the
// desktop secret store on that bus with its login keyring kept in `keyringHome`, unlocked with a test password.
// The same `keyringHome` in a later desktop opens the same keyring, as a new login would. `body` gets the
// environment that puts a program on this desktop.
export async function withDesktop(keyringHome, body) {
  const started = [];
  try {
    const xvfb = startChild('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }, 3);
    started.push(xvfb);
    const display = `:${(await xvfb.firstLine).trim()}`;
    // Its complaint that it may not raise its file limit would only fill the output; a failed bus ends early.
    const bus = startChild('dbus-daemon', [`--config-file=${BARE_BUS}`, '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'] }, 1);
    started.push(bus);
    const address = (await bus.firstLine).trim();
    const runtime = join(keyringHome, 'run');
    mkdirSync(runtime, { recursive: true, mode: 0o700 });
    const keyring = startChild('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      stdio: ['pipe', 'ignore', 'ignore'],
      env: {
        ...process.env,
        HOME: keyringHome,
        XDG_DATA_HOME: join(keyringHome, '.local/share'),
        XDG_CONFIG_HOME: join(keyringHome, '.config'),
        XDG_RUNTIME_DIR: runtime,
        DBUS_SESSION_BUS_ADDRESS: address,
      },
    });
    started.push(keyring);
    keyring.child.stdin.end(KEYRING_PASSWORD);
    await eventually('the secret store on the bus', () => execFileSync('gdbus', ['call', '--session', '--dest',
      'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
      'org.freedesktop.secrets'], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } }).toString() === '(true,)\n');
    await body({ DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' });
  } finally {
    for (const child of started.reverse()) await child.stop();
  }
}

// The loopback sync service (the program built beside the tests) for the length of `body`, which gets its URL.
export async function withSyncService(program, body) {
  const service = startChild(program, [], { stdio: ['pipe', 'pipe', 'inherit'] }, 1);
  try {
    await body((await service.firstLine).trim());
  } finally {
    service.child.stdin.end();
    await service.stop();
  }
}

export const INVOKE = `
  const [cmd, args, done] = arguments;
  window.webkit.messageHandlers.bl.postMessage({ cmd, args })
    .then((text) => done(JSON.parse(text)), (e) => done({ ok: false, error: String(e) }));
`;
const TAB_TEXTS = `return [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent);`;

export const WELCOME_SHOWN = "return document.querySelector('.welcome-start') !== null;";
const INSTANT_PASTE_TICKED = `return document.querySelector('input[name="instant"]')?.checked === true;`;
// The hotkeys and the note on pasting come in once the core has answered, and push Get started down.
const WELCOME_WHOLE = `
  const [pasteNote] = arguments;
  return document.querySelector('.welcome-keys') !== null &&
    (document.querySelector('.welcome-paste') !== null) === pasteNote;
`;

// A fresh database opens on the welcome screen; pass it as a user does, with Get started once the screen is whole,
// and wait for the tabs. Instant paste is unticked when offered: its set-up would ask for an administrator password.
// The page asks the core whether onboarding is done and shows the tabs until it has the answer, so the test asks
// too rather than trust the first picture it sees.
export async function tabsShown(page) {
  const onboarding = await page.executeAsync(INVOKE, ['app_onboarding', {}]);
  if (!onboarding.ok) throw new Error(`app_onboarding: ${JSON.stringify(onboarding.error)}`);
  if (!onboarding.value.done) {
    await eventually('the welcome screen', () => page.execute(WELCOME_SHOWN));
    await eventually('the whole welcome screen', () => page.execute(WELCOME_WHOLE, [!onboarding.value.pasteWorks]));
    if (onboarding.value.offerUinput) {
      await eventually('the instant-paste card', () => page.execute(INSTANT_PASTE_TICKED));
      await page.click('input[name="instant"]');
    }
    await page.click('.welcome-start');
  }
  return eventually('the tab bar', async () => {
    const tabs = await page.execute(TAB_TEXTS);
    return tabs.length === 7 ? tabs : null;
  });
}

// Switches to the page of the window with that label. A popup's page loads seconds after the main one's, or at its
// first show after a start in the background, so it is waited for. The page the search starts from is passed over: visiting the main window's page would give that
// window the focus, and a popup hides when it loses it.
// Clicks a control after scrolling it to the middle of the view, as a person scrolls to it first: a notice above it
// (the login-shell warning, no tray on this desktop) can push it under the sync footer, where WebDriver's own scroll
// leaves it covered.
export async function clickInView(page, selector) {
  await page.execute(`document.querySelector(arguments[0])?.scrollIntoView({ block: 'center' });`, [selector]);
  await page.click(selector);
}

export async function switchToLabel(page, label) {
  if ((await page.execute('return window.__bl_label;')) === label) return;
  const from = await page.currentWindow();
  await eventually(`the page of ${label}`, async () => {
    for (const handle of await page.windows()) {
      if (handle === from) continue;
      await page.switchTo(handle);
      if ((await page.execute('return window.__bl_label;')) === label) return true;
    }
    return false;
  });
}

// Where the X server has put the window of that title: its left, top, width and height on the screen.
export function windowRect(title) {
  const info = execFileSync('xwininfo', ['-name', title]).toString();
  const read = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: read('Absolute upper-left X'), y: read('Absolute upper-left Y'), width: read('Width'), height: read('Height') };
}

// A copy made by another program: an xclip that owns the clipboard until another program takes it over.
// `endCopies` ends the ones still running.
const copies = [];
export function copyElsewhere(text) {
  const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-target', 'UTF8_STRING'],
    { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(text);
  copies.push(owner);
}
export function endCopies() {
  for (const owner of copies) if (owner.exitCode === null) owner.kill('SIGTERM');
}

// The program's web processes may still be writing their caches for a moment after the session ends.
export function removeHome(home) {
  return eventually('the program to leave its home', async () => {
    rmSync(home, { recursive: true, force: true });
    return true;
  });
}

export function checker() {
  const checks = [];
  return {
    check(name, ok, detail = '') {
      checks.push(ok);
      console.log(`${ok ? 'ok' : 'FAILED'}: ${name}${detail ? ` (${detail})` : ''}`);
    },
    finish(label) {
      const failed = checks.filter((ok) => !ok).length;
      console.log(`${label}: ${checks.length - failed} passed, ${failed} failed`);
      process.exit(failed === 0 ? 0 : 1);
    },
  };
}
