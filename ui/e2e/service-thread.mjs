// End-to-end check that a thread the system refuses is an answer, not a failure: the program runs with a preload
// library that refuses new threads to its runtime workers, as a system at its thread limit would. The worker that
// asks for a blocking thread answers its command with the refusal in words, nothing crashes, and the commands
// that need no new thread go on answering.
//
//   node ui/e2e/service-thread.mjs LAUNCHER ARTIFACT_DIR PRELOAD
//
// PRELOAD is the library built as app/libbl_refuse_worker_threads.so. It needs a display (run it under
// scripts/with-xvfb).
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { INVOKE, checker, eventually, removeHome, scriptArgs, withProgram } from './harness.mjs';

const { launcher, artifacts, extra: [preload] } = scriptArgs('service-thread.mjs', ['PRELOAD']);

const REFUSED = {
  ok: false,
  error: { code: 'internal', message: 'the system refused a new thread: Resource temporarily unavailable' },
};

const { check, finish } = checker();
const home = mkdtempSync(join(tmpdir(), 'bl-e2e-thread-'));
const crashFile = join(home, 'brimlatch-crash.log');

try {
  await withProgram(launcher, artifacts, { LD_PRELOAD: preload, TMPDIR: home }, async (page) => {
    // The page asks whether onboarding is done on the blocking pool, which this program cannot reach: that
    // refusal keeps the answer unknown, and the page shows its tabs.
    await eventually('the tab bar', async () =>
      (await page.execute(`return document.querySelectorAll('[role="tab"]').length;`)) === 7);
    const scan = await page.executeAsync(INVOKE, ['ports_scan', {}]);
    check('the pool command whose blocking thread is refused says so', isDeepStrictEqual(scan, REFUSED),
      JSON.stringify(scan));

    // Pausing the clipboard is written and read back on the main thread, which needs no new thread.
    const paused = await page.executeAsync(INVOKE, ['clip_set_paused', { paused: true }]);
    check('clip_set_paused answers after the refusal', paused.ok === true, JSON.stringify(paused));
    const status = await page.executeAsync(INVOKE, ['clip_status', {}]);
    check('clip_status says the clipboard is paused', status.ok === true && status.value.paused === true,
      JSON.stringify(status));
    // The same worker takes the next asynchronous call, which is refused its thread the same way.
    const again = await page.executeAsync(INVOKE, ['ports_scan', {}]);
    check('a later asynchronous call is answered the same way', isDeepStrictEqual(again, REFUSED),
      JSON.stringify(again));
    const tabs = await page.execute(`return document.querySelectorAll('[role="tab"]').length;`);
    check('the main window still shows its tabs', tabs === 7, String(tabs));
    check('no thread failed: there is no crash report', !existsSync(crashFile));
  }, home);
} catch (err) {
  check('service thread end-to-end run', false, err.message);
} finally {
  await removeHome(home);
}

finish('e2e service thread');
