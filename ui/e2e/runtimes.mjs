// End-to-end check of the versions tab in the real program, over a home whose mise is the test stand-in that
// prints its progress slowly: a new user adds Go, installs a version from the picker, follows the job panel and
// sees the new row.
//
//   node ui/e2e/runtimes.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb) and writes runtimes-job.png, runtimes-light.png and
// runtimes-dark.png into ARTIFACT_DIR.
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checker, clickInView, eventually, removeHome, scriptArgs, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('runtimes.mjs');

const fakes = join(dirname(fileURLToPath(import.meta.url)), '../../components/bl_runtimes/tests/fakes');
const home = mkdtempSync(join(tmpdir(), 'bl-e2e-runtimes-'));
const fakeDir = join(home, 'fake');
mkdirSync(fakeDir, { recursive: true });
copyFileSync(join(fakes, 'lib.sh'), join(fakeDir, 'lib.sh'));
mkdirSync(join(home, '.local/bin'), { recursive: true });
copyFileSync(join(fakes, 'mise'), join(home, '.local/bin/mise'));
chmodSync(join(home, '.local/bin/mise'), 0o755);
writeFileSync(join(fakeDir, 'mise-ls-remote-go.out'), '1.23.1\n1.22.5\n1.21.13\n');
writeFileSync(join(fakeDir, 'progress'),
  ['downloading go1.22.5.linux-amd64.tar.gz', '12.0%', '#### 31.5%', '######## 58.2%', '############ 86.0%',
    'extracting go1.22.5', 'go 1.22.5 ready'].join('\n') + '\n');
writeFileSync(join(fakeDir, 'progress.delay'), '0.6');
const env = { BL_FAKE_DIR: fakeDir };

const TAB = `return [...document.querySelectorAll('[role="tab"]')].findIndex((t) => t.textContent === 'Runtimes') + 1;`;
const CHIP = `return [...document.querySelectorAll('.rt-add .chip')].map((c) => c.textContent);`;
const PICK_ROWS = `return [...document.querySelectorAll('[data-lang="go"] .rt-pick-list code')].map((c) => c.textContent);`;
const JOB = `const s = document.querySelector('[data-lang="go"] .rt-job');
  return s ? { text: s.textContent, bar: s.querySelector('.rt-bar-inner')?.style.width ?? null } : null;`;
const INSTALLED = `return [...document.querySelectorAll('[data-lang="go"] .rt-installed code')].map((c) => c.textContent);`;

const { check, finish } = checker();

async function openTab(page) {
  await tabsShown(page);
  const index = await page.execute(TAB);
  await page.click(`[role="tab"]:nth-child(${index})`);
}

try {
  await withProgram(launcher, artifacts, env, async (page) => {
    await openTab(page);
    const chips = await eventually('the languages to add', async () => {
      const found = await page.execute(CHIP);
      return found.includes('+ Go') ? found : null;
    });
    check('Go can be added, with mise at hand', chips.includes('+ Go'), chips.join(', '));
    await clickInView(page, '.rt-add .chip:nth-child(' + (chips.indexOf('+ Go') + 1) + ')');
    const versions = await eventually('the version list', async () => {
      const rows = await page.execute(PICK_ROWS);
      return rows.length > 0 ? rows : null;
    });
    check('the picker lists what mise offers', [...versions].sort().join(' ') === '1.21.13 1.22.5 1.23.1',
      versions.join(' '));
    await clickInView(page, `[data-lang="go"] .rt-pick-list li:nth-child(${versions.indexOf('1.22.5') + 1}) button`);

    const seen = new Set();
    const midway = await eventually('a progress figure in the job panel', async () => {
      const job = await page.execute(JOB);
      if (job) seen.add(job.text);
      return job && /Installing Go 1\.22\.5…\d+%/.test(job.text) && job.bar !== null ? job : null;
    });
    check('the job panel follows the install', /Installing Go 1\.22\.5…/.test(midway.text), midway.text);
    await page.screenshot('runtimes-job.png');
    const done = await eventually('the end of the job', async () => {
      const job = await page.execute(JOB);
      if (job) seen.add(job.text);
      return job && job.text.startsWith('Done: Go 1.22.5.') ? job : null;
    });
    check('the job ends done', done.text.startsWith('Done: Go 1.22.5.'), done.text);
    check('the panel showed more than one stage on the way', seen.size >= 3, [...seen].join(' | '));
    const installed = await eventually('the new row', async () => {
      const rows = await page.execute(INSTALLED);
      return rows.includes('1.22.5') ? rows : null;
    });
    check('the card lists the new version', installed.includes('1.22.5'), installed.join(' '));
    await page.screenshot('runtimes-light.png');
  }, home);

  await withProgram(launcher, artifacts, { ...env, GTK_THEME: 'Adwaita:dark' }, async (page) => {
    await openTab(page);
    await eventually('the installed version', async () => ((await page.execute(INSTALLED)).includes('1.22.5') ? true : null));
    await page.screenshot('runtimes-dark.png');
  }, home);
} catch (err) {
  check('runtimes end-to-end run', false, err.stack);
} finally {
  await removeHome(home);
}

finish('e2e runtimes');
