// End-to-end check of the notes commands through the real program's bridge: its main page calls them the way the
// notes views do and records every "notes://changed" it hears.
//
//   node ui/e2e/bridge.mjs LAUNCHER ARTIFACT_DIR
//
// It needs a display (run it under scripts/with-xvfb). The dispatcher's side of the same commands is tested in
// app/tests/notes_commands_test.cpp.
import { isDeepStrictEqual } from 'node:util';
import { checker, scriptArgs, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('bridge.mjs');

const NOTES_THROUGH_THE_BRIDGE = `
  const done = arguments[arguments.length - 1];
  const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.bl.postMessage({ cmd, args }));
  const heard = [];
  // The page may install its own receiver only once it has booted; whatever it installs is kept and wrapped.
  let receiver = window.__bl_event;
  const wrapped = (name, payload) => {
    if (name === 'notes://changed') heard.push(payload);
    if (typeof receiver === 'function') receiver(name, payload);
  };
  Object.defineProperty(window, '__bl_event', {
    configurable: true,
    get: () => wrapped,
    set: (f) => { receiver = f; },
  });
  (async () => {
    const out = {};
    out.created = await call('notes_create', { title: 'Trip', body: 'Pack the lantern' });
    const id = out.created.value.id;
    out.found = await call('notes_search', { query: 'lant' });
    out.got = await call('notes_get', { id });
    out.updated = await call('notes_update', { id, body: 'Pack the lantern and rope', pinned: true });
    out.deleted = await call('notes_delete', { id });
    out.listed = await call('notes_list', {});
    out.missing = await call('notes_restore', { id: 'nope' });
    // Events and replies travel separately; wait for the three changes to be heard.
    const end = Date.now() + 20000;
    while (heard.length < 3 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    out.heard = heard;
    return out;
  })().then(done, (e) => done({ thrown: String(e) }));
`;

const { check, finish } = checker();

try {
  await withProgram(launcher, artifacts, {}, async (page) => {
    // The core sends a page only the events it listens for: the notes tab, the first one, listens for the changes.
    await tabsShown(page);
    const out = await page.executeAsync(NOTES_THROUGH_THE_BRIDGE);
    const text = JSON.stringify(out);
    check('notes_create answers the new note', out.created?.ok === true && out.created.value.title === 'Trip', text);
    const id = out.created?.value?.id;
    check('notes_search finds it by part of a word',
      out.found?.value?.length === 1 && out.found.value[0].id === id, JSON.stringify(out.found));
    check('notes_get answers the whole note', isDeepStrictEqual(out.got, out.created), JSON.stringify(out.got));
    check('notes_update answers the changed note',
      out.updated?.value?.body === 'Pack the lantern and rope' && out.updated.value.pinned === true,
      JSON.stringify(out.updated));
    check('notes_delete answers null', isDeepStrictEqual(out.deleted, { ok: true, value: null }),
      JSON.stringify(out.deleted));
    check('a deleted note is no longer listed', isDeepStrictEqual(out.listed, { ok: true, value: [] }),
      JSON.stringify(out.listed));
    check('notes_restore of an unknown note fails with its CmdError',
      isDeepStrictEqual(out.missing, { ok: false, error: { code: 'not_found', message: 'note nope not found' } }),
      JSON.stringify(out.missing));
    check('the page hears each of the three changes, without payload',
      isDeepStrictEqual(out.heard, [null, null, null]), JSON.stringify(out.heard));
  });
} catch (err) {
  check('bridge end-to-end run', false, err.message);
}

finish('e2e bridge');
