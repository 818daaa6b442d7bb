// What the benches of the pages share: the program of a build started in a fresh home under WebKit's WebDriver,
// the frame that counts as painted, and how a run of spans is told.
import { mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tabsShown, withProgram } from '../ui/e2e/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// Runs body with the page of the program in BUILD_DIR (the first argument, default build), once its tabs show.
export async function withBenchProgram(body) {
  const build = resolve(process.argv[2] ?? join(root, 'build'));
  process.env.BL_PROGRAM = join(build, 'app', 'brimlatch');
  const artifacts = join(build, 'test-artifacts', 'bench');
  mkdirSync(artifacts, { recursive: true });
  await withProgram(join(root, 'scripts', 'run-automation'), artifacts, {}, async (page) => {
    await tabsShown(page);
    await body(page);
  });
}

// A script's `frame()`: the time of the second animation frame from now, when what the event changed has been
// painted, so a span may read up to one frame long.
export const FRAME = `const frame = () => new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now()))));`;

// What a key costs the page, taken by `KEY_PROBE` on the element the selector given to it names, and read back by
// `KEY_READ` once the key's frames have come. For each key (the first key down on the element or inside it after the
// probe was set, then each next one):
//   span   key down to the second animation frame after it (`FRAME`): when what the key changed has been painted;
//   input  the task that handles the key: key down through the page's handlers, the engine's own insertion of the
//          text, the `input` event and what runs in its wake before the task ends (the editor reading the change
//          back, React's re-render), plus the key up's task where it comes before the frame;
//   frame  the rendering update that paints the key: its first animation frame callback (the frame's own time, the
//          earlier of the two) to a task posted from there, which runs once that update's style, layout and paint
//          are done;
//   work   input + frame: the main thread's time the key costs until the frame that shows it is ready, without the
//          time spent waiting for the frame's tick.
// A task's end is seen by a message the window posts to itself from its start: the engine runs it as soon as nothing
// more urgent is due. A rendering update due at once runs first (in WebKitGTK it does, once the page has changed),
// so a task ends at the earlier of that message and the next frame's start. WebKit has no Event Timing entries
// ('event' is not among PerformanceObserver's types), and its clock counts whole milliseconds, so each part reads to
// a millisecond: only the median of many keys tells less than that.
export const KEY_PROBE = `
  const [selector] = arguments;
  window.__keyTarget = document.querySelector(selector);
  window.__key = null;
  if (window.__keyProbe) return;
  window.__keyProbe = true;
  const now = () => performance.now();
  const posted = [];
  window.addEventListener('message', (event) => {
    if (event.source === window && event.data === 'bench-task') posted.shift()(now());
  });
  const afterTask = (body) => {
    posted.push(body);
    window.postMessage('bench-task', '*');
  };
  const frameStart = (stamp) => Math.min(stamp, now());
  const on = (event) => window.__keyTarget?.contains(event.target);
  window.addEventListener('keydown', (event) => {
    if (!on(event)) return;
    const key = { down: now(), handled: null, up: null, upHandled: null, frame: null, drawn: null, painted: null };
    window.__key = key;
    afterTask((t) => { key.handled = t; });
    requestAnimationFrame((stamp) => {
      key.frame = frameStart(stamp);
      afterTask((t) => { key.drawn = t; });
      requestAnimationFrame(() => { key.painted = now(); });
    });
  }, true);
  window.addEventListener('keyup', (event) => {
    const key = window.__key;
    if (!on(event) || !key || key.up !== null) return;
    key.up = now();
    afterTask((t) => { key.upHandled = t; });
  }, true);
`;
export const KEY_READ = `
  const k = window.__key;
  if (!k || k.painted === null || k.handled === null || k.drawn === null || (k.up !== null && k.upHandled === null)) return null;
  const upInput = k.up !== null && k.up < k.frame ? Math.min(k.upHandled, k.frame) - k.up : 0;
  const input = Math.min(k.handled, k.frame) - k.down + upInput;
  const frame = k.drawn - k.frame;
  return { span: k.painted - k.down, input, frame, work: input + frame };
`;

export function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
}
