// The clipboard pages of the real program, measured in its own web view.
//
//   scripts/with-xvfb node bench/clipboard_pages.mjs [BUILD_DIR]
//
// BUILD_DIR (default build) holds app/brimlatch and bench/clip_history_seed. Two histories, each filled into the
// database of a program that a new user has started once (past the welcome screen), then started again on it:
//   search  100,000 texts: `clip_search` for 50 entries as the popup asks for them, from the page, the request
//           leaving to its answer read (the query, its reply text and the way over); median and 99th percentile;
//   list    500 entries, 50 of them pictures with 320 × 320 thumbnails: the clipboard tab's `clip_list` leaving to
//           the frame that shows the list (the rows in view), once as the tab opens and once after an entry was
//           pinned (from its clip_pin, as the tab mends its list from the change announced), each made of
//     core  the request leaving to its answer back (the query, the reply text, the way over), and
//     draw  the answer back to the frame that shows it (reading the text, the list and its drawing).
// A frame counts as painted at the second animation frame after the answer, so a span may read up to one frame long.
// BL_BENCH_ROUNDS sets the rounds of each list measure (default 30); BL_BENCH_LIST_ONLY=1 leaves the search out.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { INVOKE, eventually, removeHome, tabsShown, withProgram } from '../ui/e2e/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
process.env.BL_PROGRAM = join(build, 'app', 'brimlatch');
const seed = join(build, 'bench', 'clip_history_seed');
const launcher = join(root, 'scripts', 'run-automation');
const artifacts = join(build, 'test-artifacts', 'bench');
mkdirSync(artifacts, { recursive: true });

const QUERIES = ['pods', 'cafe', '8080', 'merge_requests/12', 'ANH CHUP', 'customer_id = 4242', 'équipe numéro 9',
  'nothing like this', 'localhost:31', 'namespace-7'];
const SEARCHES = 400;
const LISTS = Number(process.env.BL_BENCH_ROUNDS ?? 30);

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(2)} ms, p99 ${at(0.99).toFixed(2)} ms, max ${sorted.at(-1).toFixed(2)} ms (${values.length} runs)`;
}

// A home whose database holds the given history, made by a first start that went past the welcome screen.
async function homeWith(texts, pictures, pinned = false) {
  const home = mkdtempSync(join(tmpdir(), 'bl-bench-clip-'));
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
  }, home);
  execFileSync(seed, [join(home, 'data', 'dev.brimlatch.app', 'brimlatch.db'), String(texts), String(pictures),
    ...(pinned ? ['pinned'] : [])]);
  return home;
}

const SEARCH = `
  const [queries, count, done] = arguments;
  (async () => {
    const handler = window.webkit.messageHandlers.bl;
    const spans = [];
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      const reply = JSON.parse(await handler.postMessage({ cmd: 'clip_search',
        args: { query: queries[i % queries.length], limit: 50 } }));
      spans.push(performance.now() - start);
      if (!reply.ok) return done({ error: JSON.stringify(reply.error) });
    }
    done({ spans });
  })();
`;

// Marks when the tab's next clip_list (or a clip_pin) leaves, when its answer is back and the frame after it.
const INSTRUMENT = `
  if (window.__bench) return;
  const frame = () => new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now()))));
  const handler = window.webkit.messageHandlers.bl;
  // The engine keeps the handler's script object only while something holds it, and makes a new one without this
  // wrapper the next time the page asks for the handler: the bench holds it for as long as it measures.
  const bench = { sent: null, received: null, painted: null, ready: () => true, handler };
  window.__bench = bench;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const reply = post(message);
    if (message.cmd === 'clip_list' || message.cmd === 'clip_pin') {
      bench.sent = performance.now();
      bench.painted = null;
      // The list is drawn once the page shows what the round waits for; the frame after that counts.
      const drawn = () => new Promise((done) => {
        const look = () => (bench.ready() ? frame().then(done) : requestAnimationFrame(look));
        look();
      });
      reply.then(() => { bench.received = performance.now(); return drawn(); }).then((t) => { bench.painted = t; });
    }
    return reply;
  };
`;
const READ = `
  const b = window.__bench;
  if (b.sent === null || b.painted === null) return null;
  const out = { span: b.painted - b.sent, core: b.received - b.sent, draw: b.painted - b.received, rows: document.querySelectorAll('.clip-history > li').length,
    thumbs: document.querySelectorAll('.clip-history .clip-image img.thumb').length };
  b.sent = null;
  return out;
`;

// The program keeps at most 1,000 unpinned entries, so the large history is pinned to outlive its start.
let home = process.env.BL_BENCH_LIST_ONLY ? null : await homeWith(100_000, 0, true);
if (home) try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const all = await page.executeAsync(INVOKE, ['clip_list', { limit: 100_000 }]);
    if (!all.ok || all.value.length !== 100_000) throw new Error(`the history holds ${all.value?.length ?? all.error}`);
    const warm = await page.executeAsync(SEARCH, [QUERIES, QUERIES.length]);
    if (warm.error) throw new Error(`clip_search: ${warm.error}`);
    const run = await page.executeAsync(SEARCH, [QUERIES, SEARCHES]);
    if (run.error) throw new Error(`clip_search: ${run.error}`);
    console.log(`clip_search, 50 of 100,000 entries, from the page: ${summary(run.spans)}`);
  }, home);
} finally {
  await removeHome(home);
}

home = await homeWith(450, 50);
try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    await page.click('[role="tab"]:nth-child(2)');
    await eventually('the list', async () => (await page.execute(
      "return document.querySelectorAll('.clip-history > li').length;")) > 0);
    // The reply's size and ids, read in the page: 12 MB sent back over the driver would take longer than the run.
    const { bytes, ids } = await page.executeAsync(`
      const done = arguments[0];
      window.webkit.messageHandlers.bl.postMessage({ cmd: 'clip_list', args: { limit: 500 } }).then((text) => {
        done({ bytes: text.length, ids: JSON.parse(text).value.map((e) => e.id) });
      });
    `);
    // After the call above: the bench marks every clip_list from here on.
    await page.execute(INSTRUMENT);
    const rounds = async (what, change, ready) => {
      const spans = { total: [], core: [], draw: [] };
      for (let i = 0; i < LISTS; i++) {
        await page.execute(`window.__bench.ready = () => ${ready(i)};`);
        await change(i);
        const measured = await eventually(`the list drawn again, ${what}, round ${i}`, () => page.execute(READ))
          .catch(async (err) => {
            const state = await page.execute(`return [JSON.stringify(window.__bench), document.querySelectorAll('.clip-history > li').length];`);
            throw new Error(`${err.message}: ${state.join(' ')}`);
          });
        if (measured.rows === 0) {
          throw new Error(`${what}, round ${i}: the tab shows ${measured.rows} rows and ${measured.thumbs} thumbnails`);
        }
        spans.total.push(measured.span);
        spans.core.push(measured.core);
        spans.draw.push(measured.draw);
      }
      console.log(`  ${what}:`);
      for (const [name, values] of Object.entries(spans)) console.log(`    ${name.padEnd(5)} ${summary(values)}`);
    };
    console.log(`clip_list, 500 entries with 50 thumbnails of 320 × 320 (${(bytes / 1e6).toFixed(1)} MB of JSON), to the drawn tab`);
    // The tab opened: every row drawn for the first time.
    await rounds('the tab opened', async () => {
      await page.click('[role="tab"]:nth-child(1)');
      await eventually('the notes tab', () => page.execute("return document.querySelector('.clipboard') === null;"));
      await page.click('[role="tab"]:nth-child(2)');
    }, () => "document.querySelectorAll('.clip-history > li').length > 0");
    // A change announced while the tab is open: one entry pinned or unpinned, the others as they were.
    await rounds('an entry pinned', async (i) => {
      const pinned = await page.executeAsync(INVOKE, ['clip_pin', { id: ids[i * 7], pinned: true }]);
      if (!pinned.ok) throw new Error(`clip_pin: ${JSON.stringify(pinned.error)}`);
    }, (i) => `document.querySelectorAll('.clip-history > li.pinned').length ===
      Math.min(${i + 1}, document.querySelectorAll('.clip-history > li').length)`);
  }, home);
} finally {
  await removeHome(home);
}
