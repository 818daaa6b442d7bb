// Large notes in the note editor of the real program, measured in its own web view, against the same text in a bare
// textarea of the same page.
//
//   scripts/with-xvfb node bench/note_editor_large.mjs [BUILD_DIR]
//
// BUILD_DIR (default build) holds app/brimlatch. Three notes: a log of 4,000 lines (about 333 KB) in one paragraph,
// 200 KB of a developer's Markdown (headings, lists, tasks, code, quotes, tables, emphasis), and the log inside a
// fenced code block, where a developer usually keeps it. The spans, taken in the page with performance.now():
//   open  the click on the note's row to the frame that shows its editor filled (reading the Markdown, making the
//         document and drawing it); for the textarea, its text set to the frame that shows it. A frame counts as
//         painted at the second animation frame after the event, so an open may read up to one frame long;
//   key   a real key press (WebDriver's, as a user's) typed at the end of the text, read by page_bench.mjs's key
//         probe, which says exactly what each part holds:
//     span   key down to the second animation frame after it, when the key has been painted;
//     work   the main thread's time for the key until the frame that shows it is ready, without the wait for the
//            frame's tick: input (the key's own task: the page's handlers, the engine's insertion of the text, the
//            editor reading it back and React's re-render, the dialog's check for a change) + frame (the rendering
//            update that paints it: the animation frame callbacks, style, layout and paint);
//   floor the same key on an inert focused element of the same page, with the note open, where nothing changes: the
//         span any key reads by this measure (one to two frames of waiting) and the work of a key that does nothing.
// The editor's module is loaded once on a small note before anything is measured.
import { INVOKE, eventually } from '../ui/e2e/harness.mjs';
import { FRAME, KEY_PROBE, KEY_READ, summary, withBenchProgram } from './page_bench.mjs';

const OPENS = 5;
const KEYS = 30;

function logNote() {
  const levels = ['INFO', 'WARN', 'DEBUG', 'ERROR'];
  return Array.from({ length: 4000 }, (_, i) =>
    `2026-12-17T10:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}.${String(i % 1000).padStart(3, '0')}Z ` +
    `${levels[i % 4].padEnd(5)} api[${1000 + (i % 17)}] req_id=${(i * 7919).toString(16).padStart(6, '0')} GET /v1/items?id=${i} ${200 + (i % 3)} ${i % 97}ms`)
    .join('\n');
}

function markdownNote(bytes) {
  const sections = [];
  for (let n = 0; sections.join('\n\n').length < bytes; n++) {
    sections.push([
      `## Step ${n}: deploy the *api* to **staging**`,
      `Run \`make deploy ENV=staging_${n}\` and watch https://ci.example.com/job/${n}_build for the result; see [the runbook](https://wiki.example.com/runbook#step-${n}).`,
      `- check \`kubectl get pods -n app-${n}\`\n- roll back with \`helm rollback api ${n}\`\n  - only if the ~~canary~~ health check fails`,
      `- [x] tag v1.${n}.0\n- [ ] announce in #releases`,
      '```sh\n' + `for i in $(seq 1 ${n % 9 + 1}); do\n  curl -fsS http://localhost:80${n % 90}/health || exit 1\ndone\n` + '```',
      `> Note: the job \`deploy_${n}\` takes about ${n % 13} minutes.`,
      `| host | port |\n|---|---|\n| web-${n} | 80${n % 90} |`,
    ].join('\n\n'));
  }
  return sections.join('\n\n').slice(0, bytes);
}

const NOTES = [
  ['4,000-line log', logNote()],
  ['200 KB of Markdown', markdownNote(200_000)],
  ['4,000-line log in a fenced code block', `\`\`\`text\n${logNote()}\n\`\`\``],
];

// Clicks a row and resolves with the time to the frame that shows the editor holding the note's text.
const OPEN = `
  const [title, done] = arguments;
  ${FRAME}
  const row = [...document.querySelectorAll('.note-row')].find((r) => r.querySelector('.note-heading').textContent === title);
  const start = performance.now();
  row.querySelector('.note-main').click();
  const wait = () => {
    const rich = document.querySelector('.note-rich');
    if (rich && rich.textContent.length > 0) frame().then((t) => done(t - start));
    else requestAnimationFrame(wait);
  };
  wait();
`;

// The same text in a bare textarea laid over the page.
const OPEN_AREA = `
  const [text, done] = arguments;
  ${FRAME}
  document.querySelector('.bench-area')?.remove();
  const area = document.createElement('textarea');
  area.className = 'bench-area';
  area.style.cssText = 'position:fixed;inset:40px;z-index:9999;font:13px monospace';
  document.body.append(area);
  const start = performance.now();
  area.value = text;
  frame().then((t) => done(t - start));
`;

// An element that takes the focus and does nothing with a key, laid over a corner of the page. The selection is
// taken out of the editor too: WebKit types into an editable selection even where the focus has gone elsewhere, and
// gives the editor the focus back to do it.
const INERT = `
  const inert = document.createElement('div');
  inert.className = 'bench-inert';
  inert.tabIndex = 0;
  inert.style.cssText = 'position:fixed;left:0;top:0;width:8px;height:8px;z-index:9999';
  document.body.append(inert);
  inert.focus();
  getSelection().removeAllRanges();
`;
const NOTE_LENGTH = "return document.querySelector('.note-rich').textContent.length;";

async function keys(page, selector) {
  await page.execute(KEY_PROBE, [selector]);
  const spans = [];
  for (let i = 0; i < KEYS; i++) {
    await page.type(selector, 'x');
    spans.push(await eventually('the key painted', () => page.execute(KEY_READ)));
  }
  return spans;
}

function keyLines(label, spans) {
  const of = (part) => summary(spans.map((key) => key[part]));
  return [
    `  ${label.padEnd(8)} key  span  ${of('span')}`,
    `                work  ${of('work')}`,
    `                      input ${of('input')}; frame ${of('frame')}`,
  ];
}

async function closeEditor(page) {
  await page.click('.note-dialog .dialog-foot .btn:not(.primary):not(.danger)');
  const asked = await page.execute("return document.querySelector('.note-dialog .dialog-foot .btn.danger') !== null;");
  if (asked) await page.click('.note-dialog .dialog-foot .btn.danger');
  await eventually('the editor to close', () => page.execute("return document.querySelector('.note-dialog') === null;"));
}

await withBenchProgram(async (page) => {
  for (const [title, body] of [['warm-up', 'a small note'], ...NOTES]) {
    const created = await page.executeAsync(INVOKE, ['notes_create', { title, body }]);
    if (!created.ok) throw new Error(`notes_create: ${JSON.stringify(created.error)}`);
  }
  await eventually('the notes listed', async () => (await page.execute(
    "return document.querySelectorAll('.note-row').length;")) === NOTES.length + 1);
  await page.executeAsync(OPEN, ['warm-up']);
  await closeEditor(page);

  for (const [title, body] of NOTES) {
    const open = [];
    for (let i = 0; i < OPENS; i++) {
      open.push(await page.executeAsync(OPEN, [title]));
      if (i < OPENS - 1) await closeEditor(page);
    }
    const typed = await keys(page, '.note-rich');
    await page.execute(INERT);
    const before = await page.execute(NOTE_LENGTH);
    const floor = await keys(page, '.bench-inert');
    if (await page.execute(NOTE_LENGTH) !== before) throw new Error('a key on the inert element reached the note');
    await page.execute("document.querySelector('.bench-inert').remove();");
    await closeEditor(page);
    const areaOpen = [];
    for (let i = 0; i < OPENS; i++) areaOpen.push(await page.executeAsync(OPEN_AREA, [body]));
    const areaKeys = await keys(page, '.bench-area');
    await page.execute("document.querySelector('.bench-area').remove();");
    const lines = body.split('\n').length;
    console.log(`note editor, ${title}: ${body.length} bytes, ${lines} lines`);
    console.log(`  editor   open ${summary(open)}`);
    for (const line of keyLines('', typed)) console.log(line);
    for (const line of keyLines('floor', floor)) console.log(line);
    console.log(`  textarea open ${summary(areaOpen)}`);
    for (const line of keyLines('', areaKeys)) console.log(line);
  }
});
