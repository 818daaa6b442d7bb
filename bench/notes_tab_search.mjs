// A search keystroke in the notes tab of the real program, measured in its own web view: 500 notes of about 1 KB all
// match every prefix typed, so each search answers with a full list of 500 to draw.
//
//   scripts/with-xvfb node bench/notes_tab_search.mjs [BUILD_DIR]
//
// BUILD_DIR (default build) holds app/brimlatch. Each key is typed as a real key press, one at a time, the next only
// once the list of the one before has been drawn. The spans of a key, taken in the page with performance.now():
//   echo    key down to the next painted frame: what typing costs before any search runs;
//   search  the search leaving for the core to the frame that shows its list, made of
//     core  the search leaving to its answer coming back (the query, its reply text and the way over), and
//     draw  the answer coming back to the frame that shows it (reading the text, the list and its drawing);
//   total   key down to that frame, the 80 ms wait before a search included.
// A frame counts as painted at the second animation frame after the event, so a span may read up to one frame long.
import { INVOKE, eventually } from '../ui/e2e/harness.mjs';
import { FRAME, summary, withBenchProgram } from './page_bench.mjs';

const NOTES = 500;
const WORD = 'harbour';
const ROUNDS = 4;

// About 1 KB of Markdown with a heading, a list and emphasis, so the list's plain-text reduction has work to do.
function noteBody(n) {
  const filler = 'the quick brown fox jumps over the lazy dog while the river keeps running past the old mill ';
  return [
    `# Entry ${n} near the ${WORD}`,
    '',
    `- first point about item ${n}`,
    `- second point with **bold** and *soft* words`,
    '',
    filler.repeat(9).slice(0, 850),
  ].join('\n');
}

const CREATE_ALL = `
  const [bodies, done] = arguments;
  (async () => {
    for (const body of bodies) {
      const r = JSON.parse(await window.webkit.messageHandlers.bl.postMessage({ cmd: 'notes_create', args: { body } }));
      if (!r.ok) return done(JSON.stringify(r.error));
    }
    done(null);
  })();
`;

// Marks the spans of the next key in window.__bench; the bridge is wrapped to see when the search leaves and when its
// answer is back.
const INSTRUMENT = `
  if (window.__bench) return;
  ${FRAME}
  const bench = { key: null, echo: null, sent: null, received: null, painted: null };
  window.__bench = bench;
  document.querySelector('.notes-search').addEventListener('keydown', () => {
    Object.assign(bench, { key: performance.now(), echo: null, sent: null, received: null, painted: null });
    frame().then((t) => { bench.echo = t; });
  }, true);
  const handler = window.webkit.messageHandlers.bl;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const reply = post(message);
    if (message.cmd === 'notes_search' && bench.key !== null) {
      bench.sent = performance.now();
      reply.then(() => { bench.received = performance.now(); return frame(); }).then((t) => { bench.painted = t; });
    }
    return reply;
  };
`;
const READ = `
  const b = window.__bench;
  if (b.echo === null || b.painted === null) return null;
  return { echo: b.echo - b.key, search: b.painted - b.sent, core: b.received - b.sent, draw: b.painted - b.received,
           total: b.painted - b.key,
           rows: document.querySelectorAll('.note-row').length };
`;

await withBenchProgram(async (page) => {
  // In batches: every note stored makes the open tab read its list again, and one script may run 30 s at most.
  for (let first = 0; first < NOTES; first += 50) {
    const bodies = Array.from({ length: 50 }, (_, n) => noteBody(first + n));
    const failed = await page.executeAsync(CREATE_ALL, [bodies]);
    if (failed) throw new Error(`notes_create: ${failed}`);
  }
  await eventually('the full list', async () => (await page.execute(
    "return document.querySelectorAll('.note-row').length;")) === NOTES);
  await page.execute(INSTRUMENT);

  const spans = { echo: [], search: [], core: [], draw: [], total: [] };
  for (let round = 0; round < ROUNDS; round++) {
    // The word letter by letter, then taken back again, down to its first letter.
    const keys = [...WORD, ...Array(WORD.length - 1).fill('\uE003')];
    for (const key of keys) {
      await page.type('.notes-search', key);
      const measured = await eventually('the list of the key', () => page.execute(READ));
      if (measured.rows !== NOTES) throw new Error(`the search listed ${measured.rows} notes, not ${NOTES}`);
      for (const name of Object.keys(spans)) spans[name].push(measured[name]);
    }
    await page.type('.notes-search', '\uE003');
    await eventually('the full list again', async () => (await page.execute(
      "return document.querySelectorAll('.note-row').length;")) === NOTES);
  }
  const stored = await page.executeAsync(INVOKE, ['notes_list', {}]);
  const bytes = stored.value.reduce((sum, n) => sum + n.body.length, 0) / stored.value.length;
  console.log(`notes tab search: ${NOTES} matching notes of ${Math.round(bytes)} bytes, ${spans.total.length} keys`);
  for (const [name, values] of Object.entries(spans)) console.log(`  ${name.padEnd(6)} ${summary(values)}`);
});
