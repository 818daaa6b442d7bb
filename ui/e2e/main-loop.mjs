// End-to-end check that a note and a copy of 10 MB leave the program's main loop free: each command that saves,
// searches or copies one is sent with a cheap main-thread command (app_info) just behind it, which must answer
// first, and the run fails, as every run does, on a turn of the main loop held over 250 ms.
//
//   node ui/e2e/main-loop.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb). bench/main_loop_sweep.mjs sweeps the whole program on a
// large fixture; these are the cases of it cheap enough to run every time.
import { INVOKE, checker, scriptArgs, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('main-loop.mjs');
const { check, finish } = checker();

const BIG = 10_000_000;
// Sends the command, its `text` argument (when named) made in the page as BIG characters of the word, and app_info
// right behind it; gives the command's reply and the order the two answered in.
const BEHIND = `
  const [cmd, args, big, done] = arguments;
  if (big) args[big.key] = (big.word + ' ').repeat(${BIG} / (big.word.length + 1));
  const order = [];
  const post = (name, a) => window.webkit.messageHandlers.bl.postMessage({ cmd: name, args: a })
    .then((text) => { order.push(name); return JSON.parse(text); });
  Promise.all([post(cmd, args), post('app_info', {})]).then(([reply]) => done({ reply, order }));
`;

try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    const made = await page.executeAsync(INVOKE, ['notes_create', { title: 'Small', body: 'a note' }]);
    let id = made.value?.id;
    const cases = [
      { name: 'a 10 MB note saved', cmd: 'notes_create', args: { title: 'Build log' }, big: { key: 'body', word: 'harbour' } },
      { name: 'a note given a 10 MB body', cmd: 'notes_update', args: () => ({ id }), big: { key: 'body', word: 'lantern' } },
      { name: 'the 10 MB note deleted', cmd: 'notes_delete', args: () => ({ id }) },
      { name: 'the 10 MB note restored', cmd: 'notes_restore', args: () => ({ id }) },
      { name: 'the notes searched for a word of the long bodies', cmd: 'notes_search', args: { query: 'lantern' } },
      { name: '10 MB of text copied', cmd: 'clipboard_write', args: {}, big: { key: 'text', word: 'crane' } },
    ];
    for (const c of cases) {
      const args = typeof c.args === 'function' ? c.args() : c.args;
      const { reply, order } = await page.executeAsync(BEHIND, [c.cmd, args, c.big ?? null]);
      check(`${c.name}: ${c.cmd} answers, and app_info sent behind it answers first`,
        reply.ok && order[0] === 'app_info', `${JSON.stringify(reply.ok ? order : reply.error).slice(0, 200)}`);
    }
  });
} catch (err) {
  check('end-to-end run', false, err.message);
}

finish('e2e');
