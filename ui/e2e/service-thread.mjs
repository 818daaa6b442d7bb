// End-to-end check that a failure on one of the program's own threads ends that thread only. The program runs
// with a preload library that refuses new threads to its runtime workers, as a system at its thread limit would;
// the worker that asks for a blocking thread then fails with an exception nothing catches below its root.
//
//   node ui/e2e/service-thread.mjs LAUNCHER ARTIFACT_DIR PRELOAD
//
// PRELOAD is the library built as app/libbl_refuse_worker_threads.so. It needs a display (run it under
// scripts/with-xvfb).
import { existsSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { INVOKE, checker, eventually, removeHome, scriptArgs, withProgram } from './harness.mjs';

const { launcher, artifacts, extra: [preload] } = scriptArgs('service-thread.mjs', ['PRELOAD']);

const REPORT = 'Brimlatch 0.9.0 crashed: thread bl-worker: uncaught exception of type std::system_error: ';
const NO_REPLY = { ok: false, error: 'the command ended without a reply' };

const { check, finish } = checker();
const home = mkdtempSync(join(tmpdir(), 'bl-e2e-thread-'));
const crashFile = join(home, 'brimlatch-crash.log');
const logText = () => {
  const logs = join(home, 'data', 'dev.brimlatch.app', 'logs');
  if (!existsSync(logs)) return '';
  return readdirSync(logs).map((name) => readFileSync(join(logs, name), 'utf8')).join('');
};

try {
  await withProgram(launcher, artifacts, { LD_PRELOAD: preload, TMPDIR: home }, async (page) => {
    // The page asks whether onboarding is done on the blocking pool, which this program cannot reach: that first
    // failure keeps the answer unknown, and the page shows its tabs.
    await eventually('the tab bar', async () =>
      (await page.execute(`return document.querySelectorAll('[role="tab"]').length;`)) === 7);
    const scan = await page.executeAsync(INVOKE, ['ports_scan', {}]);
    check('the pool command whose worker failed ends without a reply',
      isDeepStrictEqual(scan, NO_REPLY), JSON.stringify(scan));
    const report = await eventually('the crash report',
      () => existsSync(crashFile) && readFileSync(crashFile, 'utf8'));
    check('the crash file names the failed thread', report.startsWith(REPORT), report.split('\n')[0]);
    await eventually('the failure in the log',
      () => logText().includes('thread ended by an uncaught exception thread=bl-worker'));
    check('the log names the failed thread', true);

    const created = await page.executeAsync(INVOKE, ['notes_create', { body: 'Still here after the worker failed' }]);
    check('notes_create answers after the failure', created.ok === true, JSON.stringify(created));
    const listed = await page.executeAsync(INVOKE, ['notes_list', {}]);
    check('notes_list lists the new note', listed.ok === true && listed.value.length === 1 &&
      listed.value[0].body === 'Still here after the worker failed', JSON.stringify(listed));
    // The runtime starts a worker in place of the failed one: the next asynchronous call is taken (and fails the
    // same way, since this worker too is refused its blocking thread).
    const again = await page.executeAsync(INVOKE, ['ports_scan', {}]);
    check('a later asynchronous call is taken by a new worker', isDeepStrictEqual(again, NO_REPLY),
      JSON.stringify(again));
    const tabs = await page.execute(`return document.querySelectorAll('[role="tab"]').length;`);
    check('the main window still shows its tabs', tabs === 7, String(tabs));
  }, home);
} catch (err) {
  check('service thread end-to-end run', false, err.message);
} finally {
  await removeHome(home);
}

finish('e2e service thread');
