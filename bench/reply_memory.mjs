// The core's memory kept from large replies: `clip_search` answers of 200 entries from a history of 20,000, asked
// in a loop from the page of the real program, with the core process's anonymous memory (RssAnon) read after
// every thousand answers once a warm-up has filled its caches. A program that keeps nothing from a reply levels
// off; one that keeps a little of each grows by the same amount every thousand.
//
//   scripts/with-xvfb node bench/reply_memory.mjs [BUILD_DIR]
//
// BUILD_DIR (default build) holds app/brimlatch and bench/clip_history_seed. BL_BENCH_THOUSANDS sets the measured
// thousands (default 8), BL_BENCH_WARMUP the thousands of the warm-up (default 3).
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { removeHome, tabsShown, withProgram } from '../ui/e2e/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
const program = join(build, 'app', 'brimlatch');
process.env.BL_PROGRAM = program;
const seed = join(build, 'bench', 'clip_history_seed');
const launcher = join(root, 'scripts', 'run-automation');
const artifacts = join(build, 'test-artifacts', 'bench');
mkdirSync(artifacts, { recursive: true });

const THOUSANDS = Number(process.env.BL_BENCH_THOUSANDS ?? 8);
const WARMUP = Number(process.env.BL_BENCH_WARMUP ?? 3);
const QUERIES = ['pods', 'cafe', 'localhost', 'namespace', 'merge', 'customer', 'équipe', 'kubectl'];
const LIMIT = 200;

// The core process of the run in this home: the program's executable with this HOME.
function corePid(home) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== program) continue;
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home}`)) return Number(name);
    } catch {
      // A process that ended or is not ours.
    }
  }
  throw new Error('no core process for this home');
}

function rssAnonKiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('RssAnon:'));
  return Number(line.split(/\s+/)[1]);
}

const SEARCH = `
  const [queries, count, limit, done] = arguments;
  (async () => {
    const handler = window.webkit.messageHandlers.bl;
    let entries = 0;
    for (let i = 0; i < count; i++) {
      const reply = JSON.parse(await handler.postMessage({ cmd: 'clip_search',
        args: { query: queries[i % queries.length], limit } }));
      if (!reply.ok) return done({ error: JSON.stringify(reply.error) });
      entries += reply.value.length;
    }
    done({ entries });
  })();
`;

const home = mkdtempSync(join(tmpdir(), 'bl-bench-reply-'));
try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
  }, home);
  execFileSync(seed, [join(home, 'data', 'dev.brimlatch.app', 'brimlatch.db'), '20000', '0', 'pinned']);
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const pid = corePid(home);
    const thousand = async () => {
      const run = await page.executeAsync(SEARCH, [QUERIES, 1000, LIMIT]);
      if (run.error) throw new Error(`clip_search: ${run.error}`);
      return run.entries / 1000;
    };
    for (let i = 0; i < WARMUP; i++) await thousand();
    const start = rssAnonKiB(pid);
    let last = start;
    let perReply = 0;
    const steps = [];
    for (let i = 0; i < THOUSANDS; i++) {
      perReply = await thousand();
      const now = rssAnonKiB(pid);
      steps.push(now - last);
      last = now;
    }
    console.log(`clip_search, ${perReply.toFixed(0)} of 20,000 entries a reply, ${THOUSANDS} thousand replies after ` +
      `${WARMUP} thousand of warm-up`);
    console.log(`  core RssAnon: ${(start / 1024).toFixed(1)} MiB after the warm-up, ${(last / 1024).toFixed(1)} MiB at ` +
      `the end`);
    console.log(`  per thousand replies: ${((last - start) / THOUSANDS).toFixed(0)} KiB on average ` +
      `(each thousand: ${steps.join(', ')} KiB)`);
  }, home);
} finally {
  await removeHome(home);
}
