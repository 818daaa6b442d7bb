// Switching to the clipboard tab and scrolling it, in the real program's own web view, with a full history.
//
//   scripts/with-xvfb node bench/clipboard_tab.mjs [BUILD_DIR]
//
// BUILD_DIR (default build) holds app/brimlatch and bench/clip_history_seed. The history holds 1,000 entries (the
// most the program keeps unpinned), 100 of them pictures with 320 × 320 thumbnails spread among the texts; the
// reference is the same run on 1,000 texts alone. Measured in the page with performance.now():
//   switch   the click on the clipboard tab to the frame that shows its rows, its `clip_list` answered and read;
//   pictures that click to the frame by which every thumbnail in view has arrived and been decoded (pictures only);
//   scroll   the tab's list scrolled 40 px a frame for 240 frames: the frames that took longer than 1.5 idle frames
//            (the page's own idle frame measured just before), and the mean frame.
// A frame counts as painted at the second animation frame after the event, so a span may read up to one frame long.
// BL_BENCH_ROUNDS sets the tab switches of each history (default 20).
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

const ROUNDS = Number(process.env.BL_BENCH_ROUNDS ?? 20);
const ENTRIES = 1_000;
const SCROLL_FRAMES = 240;
const SCROLL_STEP = 40;

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
}

async function homeWith(texts, pictures) {
  const home = mkdtempSync(join(tmpdir(), 'bl-bench-cliptab-'));
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
  }, home);
  execFileSync(seed, [join(home, 'data', 'dev.brimlatch.app', 'brimlatch.db'), String(texts), String(pictures)]);
  return home;
}

// Marks the next click on the clipboard tab, its clip_list's answer, the frame that shows the rows after it, and
// the frame by which the thumbnails in view are all in.
const INSTRUMENT = `
  if (window.__bench) return;
  const frame = () => new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now()))));
  const handler = window.webkit.messageHandlers.bl;
  const bench = { click: null, received: null, shown: null, pictures: null, handler };
  window.__bench = bench;
  const tab = document.querySelectorAll('[role="tab"]')[1];
  tab.addEventListener('click', () => {
    Object.assign(bench, { click: performance.now(), received: null, shown: null, pictures: null });
  }, true);
  const post = handler.postMessage.bind(handler);
  const inView = () => {
    const view = document.querySelector('.content').getBoundingClientRect();
    return [...document.querySelectorAll('.clip-history img.thumb')].filter((img) => {
      const box = img.getBoundingClientRect();
      return box.bottom > view.top && box.top < view.bottom;
    });
  };
  handler.postMessage = (message) => {
    const reply = post(message);
    if (message.cmd === 'clip_list' && bench.click !== null && bench.received === null) {
      reply.then(() => {
        bench.received = performance.now();
        const look = () => (document.querySelector('.clip-history > li') ? frame().then((t) => {
          bench.shown = t;
          const pictures = () => {
            const imgs = inView();
            if (imgs.every((img) => img.complete && img.naturalWidth > 0)) {
              return frame().then((at) => { bench.pictures = at; });
            }
            return requestAnimationFrame(pictures);
          };
          pictures();
        }) : requestAnimationFrame(look));
        look();
      });
    }
    return reply;
  };
`;
const READ = `
  const [pictures] = arguments;
  const b = window.__bench;
  if (b.shown === null || (pictures && b.pictures === null)) return null;
  return { switch: b.shown - b.click, core: b.received - b.click, pictures: pictures ? b.pictures - b.click : null };
`;
const SCROLL = `
  const [frames, step, done] = arguments;
  const list = document.querySelector('.content');
  list.scrollTop = 0;
  const idle = [];
  let last = null;
  const idleFrame = (t) => {
    if (last !== null) idle.push(t - last);
    last = t;
    if (idle.length < 60) return requestAnimationFrame(idleFrame);
    const spans = [];
    last = null;
    const scrollFrame = (at) => {
      if (last !== null) spans.push(at - last);
      last = at;
      if (spans.length >= frames) {
        const sorted = [...idle].sort((a, b) => a - b);
        return done({ idle: sorted[Math.floor(sorted.length / 2)], spans, bottom: list.scrollTop });
      }
      list.scrollTop += step;
      requestAnimationFrame(scrollFrame);
    };
    requestAnimationFrame(scrollFrame);
  };
  requestAnimationFrame(idleFrame);
`;

async function measure(label, texts, pictures) {
  const home = await homeWith(texts, pictures);
  try {
    await withProgram(launcher, artifacts, {}, async (page) => {
      await tabsShown(page);
      const listed = await page.executeAsync(`
        const done = arguments[0];
        window.webkit.messageHandlers.bl.postMessage({ cmd: 'clip_list', args: { limit: 500 } })
          .then((text) => done({ bytes: text.length, rows: JSON.parse(text).value.length }));
      `);
      const all = await page.executeAsync(INVOKE, ['clip_list', { limit: 5_000 }]);
      if (!all.ok || all.value.length !== ENTRIES) throw new Error(`the history holds ${all.value?.length ?? all.error}`);
      await page.execute(INSTRUMENT);
      const spans = { switch: [], core: [], pictures: [] };
      for (let i = 0; i < ROUNDS; i++) {
        await page.click('[role="tab"]:nth-child(1)');
        await eventually('the notes tab', () => page.execute("return document.querySelector('.clipboard') === null;"));
        await page.click('[role="tab"]:nth-child(2)');
        const measured = await eventually(`the tab shown, round ${i}`, () => page.execute(READ, [pictures > 0]))
          .catch(async (err) => {
            const state = await page.execute('const b = window.__bench; return JSON.stringify({ ...b, handler: undefined });');
            throw new Error(`${err.message}: ${state}`);
          });
        spans.switch.push(measured.switch);
        spans.core.push(measured.core);
        if (pictures > 0) spans.pictures.push(measured.pictures);
      }
      const scrolled = await page.executeAsync(SCROLL, [SCROLL_FRAMES, SCROLL_STEP]);
      const slow = scrolled.spans.filter((span) => span > 1.5 * scrolled.idle).length;
      const mean = scrolled.spans.reduce((sum, span) => sum + span, 0) / scrolled.spans.length;
      console.log(`${label}: clip_list of ${listed.rows} rows is ${(listed.bytes / 1e3).toFixed(0)} KB of JSON`);
      console.log(`  switch   ${summary(spans.switch)} (its clip_list answered: ${summary(spans.core)})`);
      if (pictures > 0) console.log(`  pictures ${summary(spans.pictures)}`);
      console.log(`  scroll   ${slow} of ${scrolled.spans.length} frames over 1.5 idle frames (${(100 * slow / scrolled.spans.length).toFixed(1)} %),`
        + ` mean frame ${mean.toFixed(1)} ms against an idle ${scrolled.idle.toFixed(1)} ms, ${scrolled.bottom} px down`);
    }, home);
  } finally {
    await removeHome(home);
  }
}

console.log(`the clipboard tab with ${ENTRIES} entries, ${ROUNDS} switches each (goals: switch ≤ 100 ms, ≤ 5 % frames dropped)`);
await measure('100 pictures among 900 texts', ENTRIES - 100, 100);
await measure('reference, 1,000 texts', ENTRIES, 0);
