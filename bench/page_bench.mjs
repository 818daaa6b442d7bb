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

export function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
}
