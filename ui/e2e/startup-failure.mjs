// End-to-end check of a start that cannot go on, as a user meets it when the program is started from a menu: the
// database file is not a database, so a window says what failed, where, and what to do; closing it ends the
// program with a failure code, and the file is left exactly as it was.
//
//   BL_PROGRAM=PROGRAM node ui/e2e/startup-failure.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes startup-failure.png into ARTIFACT_DIR. The
// launcher is not used: the dialog is the toolkit's, not a page.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checker, eventually, homeEnv, removeHome, scriptArgs } from './harness.mjs';
import { xwdToPng } from './xwd-png.mjs';

const { artifacts } = scriptArgs('startup-failure.mjs');
const { check, finish } = checker();

const home = mkdtempSync(join(tmpdir(), 'bl-e2e-startup-'));
const env = { ...homeEnv(home), TMPDIR: home };
const dataDir = join(home, 'data', 'dev.brimlatch.app');
const dbFile = join(dataDir, 'brimlatch.db');
mkdirSync(dataDir, { recursive: true, mode: 0o700 });
const damaged = Buffer.alloc(4096, 'x');
writeFileSync(dbFile, damaged, { mode: 0o600 });

const TITLE = '^Brimlatch could not start$';
const dialog = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', TITLE], { env }).toString().trim().split('\n')[0];
  } catch {
    return null;
  }
};

try {
  const program = spawn(process.env.BL_PROGRAM, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  program.stderr.on('data', (chunk) => (stderr += chunk));
  const ended = new Promise((ok) => program.once('exit', (code, signal) => ok({ code, signal })));

  const id = await eventually('the start-up failure window', dialog);
  check('a window tells of the failed start', id !== null);
  // Two looks at the same picture: the dialog has finished drawing once they agree.
  let shot = null;
  await eventually('the dialog drawn', () => {
    const next = execFileSync('xwd', ['-root', '-silent'], { env, maxBuffer: 64 << 20 });
    const same = shot !== null && next.equals(shot);
    shot = next;
    return same;
  });
  writeFileSync(join(artifacts, 'startup-failure.png'), xwdToPng(shot));

  // Closed as a user closes it, with the keyboard.
  execFileSync('xdotool', ['windowfocus', '--sync', id, 'key', 'Escape'], { env });
  const { code, signal } = await ended;
  check('closing it ends the program with a failure code', signal === null && code !== 0, `code ${code}, signal ${signal}`);
  check('the standard error names the failure', stderr.includes('file is not a database'), stderr.trim());
  check('the database file is left as it was', readFileSync(dbFile).equals(damaged));
} catch (err) {
  check('start-up failure end-to-end run', false, err.message);
} finally {
  await removeHome(home);
}
finish('startup-failure');
