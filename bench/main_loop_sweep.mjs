// The main loop's sweep: the real program on a large fixture, with its watchdog's lines on, walked through every
// tab, popup and main-thread command, and every turn of its main loop over 100 ms told with what ran in it.
//
//   node bench/main_loop_sweep.mjs [BUILD_DIR]
//
// It brings its own desktops (an X server, a bare session bus and the desktop secret store), so it runs outside
// scripts/with-xvfb. BUILD_DIR (default build) holds app/brimlatch, bench/sweep_seed and bl_sync_serve. The fixture:
//   - 100,000 notes and 100,000 clipboard texts (bench/sweep_seed, into the database of a program a new user has
//     started once, with sync turned on through the loopback sync service);
//   - a note of 10 MB, a 10 MB text copied by another program, a 12-megapixel picture in a note and copied;
//   - a container engine socket that accepts and never answers (DOCKER_HOST);
//   - the login keyring locked (the first walk), and a sync service that answers every request with a 500 and an
//     error of 10,000,000 characters (the second).
// The probe: while a slow thing runs (the locked keyring's sync_code, the silent engine's ports_scan, the sync passes
// that fail with the long error), the page sends app_info, a cheap command answered on the main thread, every 20 ms
// for PROBE_MS and times each answer; its median, 99th percentile and maximum are told.
// BL_SWEEP_NOTES and BL_SWEEP_CLIPS set the fixture's counts (default 100000 each).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer, request } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from '../ui/e2e/xwd-png.mjs';
import { INVOKE, eventually, removeHome, switchToLabel, tabsShown, withDesktop, withProgram, withSyncService } from '../ui/e2e/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
process.env.BL_PROGRAM = join(build, 'app', 'brimlatch');
const launcher = join(root, 'scripts', 'run-automation');
const artifacts = join(build, 'test-artifacts', 'bench');
mkdirSync(artifacts, { recursive: true });
const NOTES = Number(process.env.BL_SWEEP_NOTES ?? 100_000);
const CLIPS = Number(process.env.BL_SWEEP_CLIPS ?? 100_000);
const BIG_TEXT = 10_000_000;
const PROBE_MS = 4_000;
const PASSPHRASE = 'lantern harbour 42';

const work = mkdtempSync(join(tmpdir(), 'bl-sweep-'));

// A 12-megapixel picture of gradients with some grain: 5 MB as PNG, under the history's and the notes' caps.
function picture(path, width = 4000, height = 3000) {
  const rgb = Buffer.alloc(width * height * 3);
  let grain = 12345;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      grain = (grain * 1664525 + 1013904223) >>> 0;
      const at = (y * width + x) * 3;
      rgb[at] = (x * 255 / width) & 255;
      rgb[at + 1] = (y * 255 / height + ((x & 3) === 0 ? grain >>> 30 : 0)) & 255;
      rgb[at + 2] = ((x >> 4) + (y >> 4)) & 255;
    }
  }
  writeFileSync(path, encodePng(width, height, rgb));
}

// In front of the loopback sync service: passes every request on, or, once told to fail, answers each with a 500
// whose error is BIG_TEXT characters long.
async function syncFront(upstream) {
  const state = { failing: false, failed: 0 };
  const error = JSON.stringify({ error: 'e'.repeat(BIG_TEXT) });
  const server = createHttpServer((req, res) => {
    if (state.failing) {
      state.failed += 1;
      req.resume();
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end(error);
      return;
    }
    const out = request(new URL(req.url, upstream), { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on('error', () => res.destroy());
    req.pipe(out);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, state, close: () => server.close() };
}

// A container engine that takes every connection and never says a word.
async function silentEngine(path) {
  const held = [];
  const server = createNetServer((socket) => held.push(socket));
  await new Promise((ok) => server.listen(path, ok));
  return { close: () => { for (const s of held) s.destroy(); server.close(); } };
}

const lockKeyring = (desktop) => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets',
  '--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.Lock',
  "['/org/freedesktop/secrets/collection/login']"], { env: { ...process.env, ...desktop } });

// Another program's copy on the desktop, owning the clipboard until something else takes it.
const owners = [];
function copyElsewhere(desktop, file, target) {
  const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-target', target, '-i', file],
    { env: { ...process.env, ...desktop }, stdio: 'ignore' });
  owners.push(owner);
}

// A command from the page, and how long its answer took.
const TIMED = `
  const [cmd, args, done] = arguments;
  const start = performance.now();
  window.webkit.messageHandlers.bl.postMessage({ cmd, args })
    .then((text) => done({ ms: performance.now() - start, reply: JSON.parse(text) }),
          (e) => done({ ms: performance.now() - start, reply: { ok: false, error: String(e) } }));
`;
// Starts the slow command (when named) and, beside it, app_info every 20 ms for the span asked; gives the times of
// app_info's answers and whether the slow command had answered by the end.
const PROBE = `
  const [slow, slowArgs, span, done] = arguments;
  let answered = slow === null;
  if (slow !== null) window.webkit.messageHandlers.bl.postMessage({ cmd: slow, args: slowArgs }).then(() => { answered = true; });
  (async () => {
    const times = [];
    const end = performance.now() + span;
    while (performance.now() < end) {
      const start = performance.now();
      await window.webkit.messageHandlers.bl.postMessage({ cmd: 'app_info', args: {} });
      times.push(performance.now() - start);
      await new Promise((r) => setTimeout(r, 20));
    }
    done({ times, answered });
  })();
`;

const probes = [];
function tell(name, { times, answered }) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(1);
  const line = `${name}: app_info answered in median ${at(0.5)} ms, p99 ${at(0.99)} ms, max ${sorted.at(-1).toFixed(1)} ms ` +
    `(${times.length} calls; the slow one ${answered ? 'answered within the span' : 'still waiting at its end'})`;
  probes.push(line);
  console.log(`probe ${line}`);
}

const commands = [];
async function run(page, cmd, args = {}) {
  const { ms, reply } = await page.executeAsync(TIMED, [cmd, args]);
  const line = `${cmd} ${JSON.stringify(args).slice(0, 60)}: ${ms.toFixed(0)} ms${reply.ok ? '' : ` (${JSON.stringify(reply.error).slice(0, 120)})`}`;
  commands.push(line);
  console.log(`command ${line}`);
  return reply;
}

const HELD = 'a turn of the main loop held it';
function heldTurns(home) {
  const dir = join(home, 'data', 'dev.brimlatch.app', 'logs');
  const text = existsSync(dir) ? readdirSync(dir).map((name) => readFileSync(join(dir, name), 'utf8')).join('') : '';
  return text.split('\n').filter((line) => line.includes(HELD));
}

const runs = [];
// One run of the program on the home, with its held turns kept for the summary; a run that the harness fails for
// a held turn is still told, as the sweep is there to find them.
async function sweepRun(name, home, env, body) {
  const before = heldTurns(home).length;
  try {
    await withProgram(launcher, artifacts, env, body, home);
  } catch (err) {
    if (!String(err.message).startsWith('the main loop was held')) throw err;
  }
  runs.push({ name, turns: heldTurns(home).slice(before) });
}

const clickTab = (page, n) => page.click(`[role="tab"]:nth-child(${n})`);
const tabShown = (page, n) => eventually(`tab ${n}`, () => page.execute(
  `return document.querySelector('[role="tab"]:nth-child(${n})')?.getAttribute('aria-selected') === 'true';`));

// Every tab in turn, a moment on each for its first commands to answer.
async function walkTabs(page) {
  for (let n = 1; n <= 7; ++n) {
    await clickTab(page, n);
    await tabShown(page, n);
    await new Promise((r) => setTimeout(r, 1_500));
  }
}

const home = mkdtempSync(join(tmpdir(), 'bl-sweep-home-'));
const keyringHome = mkdtempSync(join(tmpdir(), 'bl-sweep-keyring-'));
const png = join(work, 'picture.png');
const bigText = join(work, 'big.txt');
// The history keeps texts up to 1 MiB: the 10 MB copy is read and passed over, this one is kept.
const keptText = join(work, 'kept.txt');
try {
  picture(png);
  const line = 'log line of a long build output that goes on and on\n';
  writeFileSync(bigText, line.repeat(BIG_TEXT / line.length));
  writeFileSync(keptText, line.repeat(1_000_000 / line.length));
  const engine = await silentEngine(join(work, 'engine.sock'));
  await withSyncService(join(build, 'components', 'bl_sync', 'bl_sync_serve'), async (upstream) => {
    const front = await syncFront(upstream);
    const env = (desktop) => ({ ...desktop, BL_SYNC_URL: front.url, DOCKER_HOST: `unix://${join(work, 'engine.sock')}` });
    try {
      // A new user's start, with sync turned on; then the bulk of the fixture goes into its database.
      await withDesktop(keyringHome, async (desktop) => {
        await sweepRun('set-up', home, env(desktop), async (page) => {
          await tabsShown(page);
          const enabled = await run(page, 'sync_enable', { passphrase: PASSPHRASE });
          if (!enabled.ok) throw new Error(`sync_enable: ${JSON.stringify(enabled.error)}`);
        });
      });
      const seeded = Date.now();
      execFileSync(join(build, 'bench', 'sweep_seed'), [join(home, 'data', 'dev.brimlatch.app', 'brimlatch.db'),
        String(NOTES), String(CLIPS)], { stdio: 'inherit' });
      console.log(`seeded ${NOTES} notes and ${CLIPS} clipboard texts in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);

      // The keyring locked, the engine silent: every tab, popup and main-thread command.
      await withDesktop(keyringHome, async (desktop) => {
        lockKeyring(desktop);
        await sweepRun('locked keyring, silent engine', home, env(desktop), async (page) => {
          await tabsShown(page);
          tell('locked keyring (sync_code waiting on it)', await page.executeAsync(PROBE, ['sync_code', {}, PROBE_MS]));
          tell('silent engine (ports_scan waiting on it)', await page.executeAsync(PROBE, ['ports_scan', {}, PROBE_MS]));
          await walkTabs(page);
          await clickTab(page, 1);
          await run(page, 'notes_list');
          for (const query of ['sweep', 'harbour crane', 'item 4242', 'nothing like this']) await run(page, 'notes_search', { query });
          const big = await run(page, 'notes_create', { title: 'Big note', body: 'word '.repeat(BIG_TEXT / 5) });
          await run(page, 'notes_get', { id: big.value.id });
          await run(page, 'notes_update', { id: big.value.id, body: 'other '.repeat(BIG_TEXT / 6) });
          const hash = await run(page, 'note_image_add_file', { path: png });
          const pictured = await run(page, 'notes_create', { title: 'Picture', body: `![](blimg:${hash.value})` });
          await run(page, 'note_image', { hash: hash.value });
          await run(page, 'notes_list');
          // The big note and the picture opened in the editor, as a user opens them from the list.
          for (const title of ['Picture', 'Big note']) {
            await run(page, 'notes_search', { query: title });
            await page.execute(`document.querySelector('.notes-tab input')?.focus();`);
            await new Promise((r) => setTimeout(r, 1_000));
          }
          await run(page, 'notes_delete', { id: pictured.value.id });
          await run(page, 'notes_restore', { id: pictured.value.id });

          await clickTab(page, 2);
          copyElsewhere(desktop, bigText, 'UTF8_STRING');
          await new Promise((r) => setTimeout(r, 3_000));
          copyElsewhere(desktop, keptText, 'UTF8_STRING');
          const text = await eventually('the 1 MB copy in the history', async () => {
            // Found by a word of it: the pinned ones, all the seeded history, come first in the list.
            const list = await page.executeAsync(INVOKE, ['clip_search', { query: 'build output', limit: 5 }]);
            return list.value?.find((e) => e.kind === 'text' && e.byteSize >= 900_000);
          });
          copyElsewhere(desktop, png, 'image/png');
          // Told, not waited on for ever: the history may pass the picture over, and says why in the log.
          const image = await eventually('the picture in the history', async () => {
            const list = await page.executeAsync(INVOKE, ['clip_search', { query: '4000x3000', limit: 5 }]);
            return list.value?.find((e) => e.kind === 'image');
          }).catch((err) => console.log(`note: ${err.message}`));
          await run(page, 'clip_list', { limit: 200 });
          for (const query of ['kubectl', 'localhost', 'équipe', 'nothing like this']) await run(page, 'clip_search', { query, limit: 50 });
          await run(page, 'clip_copy', { id: text.id });
          if (image) await run(page, 'clip_copy', { id: image.id });
          await run(page, 'clipboard_write', { text: 'x'.repeat(BIG_TEXT) });
          await run(page, 'clip_pin', { id: text.id, pinned: true });
          await run(page, 'clip_status');
          await new Promise((r) => setTimeout(r, 1_500));
          await walkTabs(page);
          for (const cmd of ['app_info', 'sync_status', 'update_status', 'hotkeys_get', 'ai_usage_get', 'diag_focus_stats',
            'app_autostart_get', 'app_get_language', 'runtimes_job', 'clip_status']) await run(page, cmd);
          await run(page, 'sync_now');

          // The popups, shown as their hotkeys show them, and the main window again.
          for (const [target, label] of [['clipboard', 'clip-popup'], ['quick-note', 'note-popup']]) {
            await run(page, 'app_show', { target });
            await switchToLabel(page, label);
            await new Promise((r) => setTimeout(r, 1_500));
            if (label === 'clip-popup') await run(page, 'clip_search', { query: 'kubectl', limit: 50 });
            await switchToLabel(page, 'main');
          }
          await run(page, 'app_show', { target: 'main' });
          await switchToLabel(page, 'main');
          tell('nothing slow running, for comparison', await page.executeAsync(PROBE, [null, {}, PROBE_MS]));
        });
      });

      // The sync service answering every request with a 500 and its 10,000,000-character error.
      await withDesktop(keyringHome, async (desktop) => {
        front.state.failing = true;
        await sweepRun('10 MB sync error', home, env(desktop), async (page) => {
          await tabsShown(page);
          tell('10 MB sync error (sync passes failing)', await page.executeAsync(PROBE, ['sync_now', {}, PROBE_MS]));
          await clickTab(page, 7);
          await new Promise((r) => setTimeout(r, 1_500));
          tell('10 MB sync error (again, settings open)', await page.executeAsync(PROBE, ['sync_now', {}, PROBE_MS]));
          console.log(`the sync service failed ${front.state.failed} requests`);
        });
      });
    } finally {
      front.close();
    }
  });
  engine.close();
} finally {
  for (const owner of owners) if (owner.exitCode === null) owner.kill('SIGTERM');
  await removeHome(home);
  await removeHome(keyringHome);
  await removeHome(work);
}

console.log('\n== the turns held over 100 ms');
for (const { name, turns } of runs) {
  console.log(`-- ${name}: ${turns.length}`);
  for (const line of turns) console.log(line.replace(/^.*a turn of the main loop held it /, '  '));
}
console.log('\n== the probes');
for (const line of probes) console.log(line);
