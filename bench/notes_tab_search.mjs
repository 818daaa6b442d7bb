// The notes tab of the real program with 10,000 notes stored, measured in its own web view with the page's clock:
// a search keystroke, a switch to the tab, and a scroll through its list.
//
//   scripts/with-xvfb node bench/notes_tab_search.mjs [BUILD_DIR]
//
// BUILD_DIR (default build) holds app/brimlatch. Each note names one of seven words that share ever longer starts
// with "harbour", so each letter typed narrows the answer to other notes and the list changes from key to key. The
// spans, taken in the page with performance.now():
//   key     typed as a real key press, one at a time, the next once the list of the one before has been drawn:
//     echo    key down to the next painted frame: what typing costs before any search runs;
//     search  the search leaving for the core to the frame that shows its list, made of
//       core  the search leaving to its answer coming back (the query, its reply text and the way over), and
//       draw  the answer coming back to the frame that shows it (reading the text, the list and its drawing), of
//         which
//         commit  the answer coming back to the page's last change of the tab for it: the page's own work (the
//                 text read, the list drawn into the page and measured), the rest being layout, paint and the
//                 wait for the frame;
//     total   key down to that frame, the 80 ms wait before a search included;
//   switch  a click on the notes tab, from the settings tab, to the frame that shows the list; beside it the list's
//           `notes_list` alone (core), leaving to its answer;
//   bare    the reference, in the same view: the answer's text read and every row of it drawn as plain elements
//           of the same shape and style, to the frame that shows them (for a key, its own answer; for the switch,
//           the list's);
//   scroll  the list scrolled 40 px each animation frame for 240 frames, from the top, by the page itself (the wheel
//           of WebKitWebDriver's actions moves it by one turn only); a frame is dropped for every
//           whole frame's period (at the display's rate, the median of 240 frames of the idle page) that passed
//           beyond the first between two frames.
// A frame counts as painted at the second animation frame after the event, so a span may read up to one frame long.
import { INVOKE, eventually } from '../ui/e2e/harness.mjs';
import { FRAME, summary, withBenchProgram } from './page_bench.mjs';

const NOTES = 10_000;
const TYPED = 'harbour';
// A word for each length of a start of TYPED: the notes naming the first match "h" alone, the last every start.
const WORDS = ['hymn', 'hazel', 'harp', 'harbinger', 'harbor', 'harboux', 'harbour'];
const ROUNDS = 4;
const SWITCHES = 10;
const SCROLL_FRAMES = 240;
const SCROLL_STEP = 40;

// About 1 KB of Markdown with a heading, a list and emphasis, so the list's plain-text reduction has work to do; every
// fifth note is a long one of some 8 KB in paragraphs.
function noteBody(n) {
  const filler = 'the quick brown fox jumps over the lazy dog while the river keeps running past the old mill ';
  const long = n % 5 === 0 ? ['', ...Array(8).fill(filler.repeat(11))] : [];
  return [
    `# Entry ${n} by the ${WORDS[n % WORDS.length]}`,
    '',
    `- first point about item ${n}`,
    `- second point with **bold** and *soft* words`,
    '',
    filler.repeat(9).slice(0, 850),
    ...long,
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

// The page's helpers: two frames, and the bare reference drawing an answer's rows as plain elements.
const HELPERS = `
  if (window.__frame) return;
  ${FRAME}
  window.__frame = frame;
  window.__bare = async (text) => {
    const start = performance.now();
    const notes = JSON.parse(text).value;
    const layer = document.createElement('div');
    layer.className = 'notes-tab';
    layer.style.cssText = 'position: fixed; inset: 0; overflow: auto; z-index: 1000; background: var(--bg);';
    const list = document.createElement('ul');
    list.className = 'notes-list';
    for (const note of notes) {
      const lines = note.bodyStart.split('\\n').filter((line) => line.trim() !== '');
      const row = document.createElement('li');
      row.className = 'note-row';
      const pin = document.createElement('button');
      pin.className = 'note-pin';
      const main = document.createElement('button');
      main.className = 'note-main';
      const heading = document.createElement('span');
      heading.className = 'note-heading';
      heading.textContent = note.title || lines[0].replace(/^#+\\s*/, '');
      const preview = document.createElement('span');
      preview.className = 'note-preview';
      preview.textContent = lines.slice(1, 3).join('\\n');
      const meta = document.createElement('span');
      meta.className = 'note-meta';
      meta.textContent = new Date(note.updatedAt).toLocaleString();
      main.append(heading, preview, meta);
      row.append(pin, main);
      list.append(row);
    }
    layer.append(list);
    document.body.append(layer);
    const painted = await window.__frame();
    layer.remove();
    await window.__frame();
    return painted - start;
  };
`;

// Marks the spans of the next key in window.__bench; the bridge is wrapped to see when the search leaves and when its
// answer is back, and its answer is kept for the reference.
const INSTRUMENT = `
  if (window.__bench) return;
  const bench = { key: null, echo: null, sent: null, received: null, changed: null, painted: null, reply: null };
  window.__bench = bench;
  document.querySelector('.notes-search').addEventListener('keydown', () => {
    Object.assign(bench, { key: performance.now(), echo: null, sent: null, received: null, changed: null, painted: null });
    window.__frame().then((t) => { bench.echo = t; });
  }, true);
  new MutationObserver(() => {
    if (bench.received !== null && bench.painted === null) bench.changed = performance.now();
  }).observe(document.querySelector('.notes-tab'), { subtree: true, childList: true, attributes: true, characterData: true });
  const handler = window.webkit.messageHandlers.bl;
  const post = handler.postMessage.bind(handler);
  // The engine keeps its own handler object; the wrapped one is held here so it stays the page's.
  window.__blHandler = handler;
  handler.postMessage = (message) => {
    const reply = post(message);
    if (message.cmd === 'notes_search' && bench.key !== null) {
      bench.sent = performance.now();
      reply.then((text) => { bench.received = performance.now(); bench.reply = text; return window.__frame(); })
        .then((t) => { bench.painted = t; });
    }
    return reply;
  };
`;
const HEADINGS = `return [...document.querySelectorAll('.note-row .note-heading')].map((h) => h.textContent);`;
const READ = `
  const b = window.__bench;
  if (b.echo === null || b.painted === null) return null;
  const answer = JSON.parse(b.reply).value;
  const first = answer[0];
  return { echo: b.echo - b.key, search: b.painted - b.sent, core: b.received - b.sent, draw: b.painted - b.received,
           commit: (b.changed ?? b.received) - b.received,
           total: b.painted - b.key, first: first ? first.bodyStart.split('\\n')[0].replace(/^#+\\s*/, '') : null,
           count: answer.length, drawn: document.querySelector('.note-row .note-heading')?.textContent ?? null,
           rows: document.querySelectorAll('.note-row').length };
`;
const BARE_REPLY = `
  const done = arguments[0];
  window.__bare(window.__bench.reply).then(done);
`;

// From the settings tab to the notes tab, clicked in the page, to the frame that shows the list; then the list's
// answer drawn bare.
const SWITCH = `
  const done = arguments[0];
  const tab = (id) => document.querySelector('[role="tab"][data-mod="' + id + '"]');
  const until = (test) => new Promise((ready) => {
    const look = () => (test() ? ready() : requestAnimationFrame(look));
    look();
  });
  (async () => {
    tab('settings').click();
    await until(() => document.querySelector('.notes-tab') === null);
    await window.__frame();
    const start = performance.now();
    tab('notes').click();
    await until(() => document.querySelector('.note-row') !== null);
    const shown = (await window.__frame()) - start;
    const asked = performance.now();
    const list = await window.webkit.messageHandlers.bl.postMessage({ cmd: 'notes_list' });
    const core = performance.now() - asked;
    const bare = await window.__bare(list);
    done({ shown, core, bare });
  })();
`;

// The list scrolled SCROLL_STEP px at each animation frame, and the same count of frames of the page at rest
// before, with the time of every frame.
const SCROLL = `
  const [frames, step, done] = arguments;
  const scroller = document.querySelector('.content');
  scroller.scrollTop = 0;
  const times = (move) => new Promise((ready) => {
    const at = [];
    const next = (t) => {
      at.push(t);
      if (at.length > frames) return ready(at);
      if (move) scroller.scrollTop += step;
      requestAnimationFrame(next);
    };
    requestAnimationFrame(next);
  });
  (async () => {
    await window.__frame();
    const idle = await times(false);
    const moving = await times(true);
    done({ idle, moving, reached: scroller.scrollTop, rows: document.querySelectorAll('.note-row').length });
  })();
`;

const gaps = (times) => times.slice(1).map((t, i) => t - times[i]);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

await withBenchProgram(async (page) => {
  // Stored with the notes tab closed, so no list is read again for each note; in batches, as one script may run 30 s
  // at most.
  await page.click('[role="tab"][data-mod="settings"]');
  for (let first = 0; first < NOTES; first += 250) {
    const bodies = Array.from({ length: 250 }, (_, n) => noteBody(first + n));
    const failed = await page.executeAsync(CREATE_ALL, [bodies]);
    if (failed) throw new Error(`notes_create: ${failed}`);
  }
  await page.click('[role="tab"][data-mod="notes"]');
  await eventually('the list', async () => (await page.execute(HEADINGS)).length > 0);
  await page.execute(HELPERS);
  await page.execute(INSTRUMENT);

  const spans = { echo: [], search: [], core: [], draw: [], commit: [], total: [], bare: [] };
  let changed = 0;
  let keys = 0;
  for (let round = 0; round < ROUNDS; round++) {
    // The word letter by letter, then taken back again, down to its first letter.
    const typed = [...TYPED, ...Array(TYPED.length - 1).fill('\uE003')];
    let before = await page.execute(HEADINGS);
    for (const key of typed) {
      await page.type('.notes-search', key);
      const measured = await eventually('the list of the key', async () => {
        const read = await page.execute(READ);
        return read && read.drawn === read.first ? read : null;
      });
      const after = await page.execute(HEADINGS);
      if (after.slice(0, 10).some((heading, i) => heading !== before[i])) changed++;
      before = after;
      keys++;
      for (const name of ['echo', 'search', 'core', 'draw', 'commit', 'total']) spans[name].push(measured[name]);
      spans.bare.push(await page.executeAsync(BARE_REPLY));
      if (round === 0) console.log(`  key ${key === '\uE003' ? '⌫' : key}: ${measured.count} notes, ${measured.rows} rows drawn`);
    }
    await page.type('.notes-search', '\uE003');
    await eventually('the whole list again', async () => (await page.execute(
      "return document.querySelector('.notes-search').value === '';")));
  }
  const stored = await page.executeAsync(INVOKE, ['notes_list', {}]);
  const bytes = Array.from({ length: NOTES }, (_, n) => noteBody(n).length).reduce((sum, n) => sum + n, 0) / NOTES;
  const rowBytes = stored.value.reduce((sum, n) => sum + n.bodyStart.length, 0) / stored.value.length;
  const reply = JSON.stringify(stored.value).length;
  console.log(`notes tab search: ${NOTES} notes of ${Math.round(bytes)} bytes (a row carries ${Math.round(rowBytes)}, ` +
    `the list's reply ${reply} bytes), ${keys} keys, ` +
    `${changed} of them changing the first ten rows`);
  for (const [name, values] of Object.entries(spans)) console.log(`  ${name.padEnd(6)} ${summary(values)}`);

  const switches = { switch: [], core: [], bare: [] };
  for (let i = 0; i < SWITCHES; i++) {
    const { shown, core, bare } = await page.executeAsync(SWITCH);
    switches.switch.push(shown);
    switches.core.push(core);
    switches.bare.push(bare);
  }
  console.log(`notes tab switch: ${stored.value.length} notes listed, ${SWITCHES} switches`);
  for (const [name, values] of Object.entries(switches)) console.log(`  ${name.padEnd(6)} ${summary(values)}`);

  const scroll = await page.executeAsync(SCROLL, [SCROLL_FRAMES, SCROLL_STEP]);
  const period = median(gaps(scroll.idle));
  const droppedOf = (times) => gaps(times).reduce((sum, gap) => sum + Math.max(0, Math.round(gap / period) - 1), 0);
  const dropped = droppedOf(scroll.moving);
  console.log(`notes list scroll: ${SCROLL_FRAMES} frames of ${SCROLL_STEP} px to ${scroll.reached} px, ` +
    `${scroll.rows} rows drawn at the end`);
  console.log(`  idle   frame ${summary(gaps(scroll.idle))}`);
  console.log(`  scroll frame ${summary(gaps(scroll.moving))}; ${dropped} frames dropped ` +
    `(${((100 * dropped) / (SCROLL_FRAMES + dropped)).toFixed(1)} %)`);
});
