// End-to-end check of note sync between two computers, as two users meet it: two programs, each on a desktop of
// its own (X server, session bus, secret store, home), both pointed at one loopback sync service through
// BL_SYNC_URL. Sync is turned on in the first one's settings panel; the second joins with the code and passphrase
// the first showed (the code carried through the clipboard, where it is offered as a secret and kept out of the
// history); a note written on the first shows on the second, and a change made there comes back, with the note the
// second had before it joined. Both are then
// closed and opened again on new desktops over the same homes and keyrings: the first still set up, the second,
// its data key gone from its keyring, locked until the recovery key is entered; the notes as they were, and a new
// note still travels. Last, sync is turned off and deleted on the first: the second shows the account gone and,
// turned off too, keeps every note.
//
//   node ui/e2e/sync.mjs LAUNCHER ARTIFACT_DIR SYNC_SERVICE
//
// SYNC_SERVICE is the loopback service program (bl_sync_serve of the build). The script starts its own X servers
// and buses. It writes sync-enabled, sync-joined, sync-note-arrived and sync-account-gone screenshots into ARTIFACT_DIR.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checker, eventually, removeHome, scriptArgs, tabsShown, withDesktop, withProgram, withSyncService } from './harness.mjs';

const { launcher, artifacts, extra: [service] } = scriptArgs('sync.mjs', ['SYNC_SERVICE']);
const { check, finish } = checker();

const PASSPHRASE = 'lantern harbour 42';
const SETTINGS_TAB = '[role="tab"]:nth-child(7)';
const NOTES_TAB = '[role="tab"]:nth-child(1)';

const textOf = (selector) => `return document.querySelector('${selector}')?.textContent ?? null;`;
const shown = (selector) => `return document.querySelector('${selector}') !== null;`;
const STATE = textOf('.sync-status-view .sync-state');
const LAST_ROUND = `
  const labels = [...document.querySelectorAll('.sync-status dt')];
  const at = labels.findIndex((dt) => dt.textContent === 'Last round');
  return at < 0 ? null : document.querySelectorAll('.sync-status dt')[at].nextElementSibling.textContent;
`;
const ROW_HEADINGS = `return [...document.querySelectorAll('.note-row .note-heading')].map((h) => h.textContent);`;
const EDITOR_TEXT = "return document.querySelector('.note-rich')?.textContent ?? null;";

async function openSettings(page) {
  await page.click(SETTINGS_TAB);
  await eventually('the sync panel', () => page.execute(
    shown('.sync-start, .sync-status-view, .sync-form')));
}

async function openNotes(page) {
  await page.click(NOTES_TAB);
  await eventually('the notes tab', () => page.execute(shown('.notes-tab')));
}

// The status view says "Up to date" once a pass has ended well.
async function upToDate(page, what) {
  return eventually(what, async () => (await page.execute(STATE)) === 'Up to date');
}

// The last round of the panel, once it reads as wanted: what a user looks at to see a change has gone out.
async function lastRound(page, want, what) {
  return eventually(what, async () => {
    const round = await page.execute(LAST_ROUND);
    return round !== null && round.startsWith(want) ? round : null;
  });
}

// "Sync now" in the panel, then the notes tab until the note of that heading is listed.
async function syncUntilListed(page, heading) {
  await openSettings(page);
  await page.click('.sync-status-view .row .btn:first-child');
  await openNotes(page);
  return eventually(`"${heading}" in the notes list`, async () => (await page.execute(ROW_HEADINGS)).includes(heading));
}

// The notes list once it shows these headings, in this order.
async function listed(page, headings, what) {
  let last = null;
  try {
    await eventually(what, async () => {
      last = await page.execute(ROW_HEADINGS);
      return JSON.stringify(last) === JSON.stringify(headings);
    });
    check(what, true);
  } catch {
    check(what, false, JSON.stringify(last));
  }
}

async function writeNote(page, title, text) {
  await openNotes(page);
  await page.click('.notes-toolbar .btn.primary');
  await eventually('the editor', () => page.execute(shown('.note-rich')));
  await page.type('.note-title', title);
  await page.type('.note-rich', text);
  await page.click('.note-dialog .dialog-foot .btn.primary');
  await eventually('the editor to close', () => page.execute("return document.querySelector('.note-dialog') === null;"));
}

async function openNote(page, heading) {
  // The row's place counts from 1, as nth-child does, so that the first row is a true value.
  const place = await eventually(`"${heading}" in the notes list`, async () =>
    (await page.execute(ROW_HEADINGS)).indexOf(heading) + 1);
  await page.click(`.note-row:nth-child(${place}) .note-main`);
  return eventually(`the editor with "${heading}"`, () => page.execute(EDITOR_TEXT));
}

async function closeEditor(page) {
  await page.click('.note-dialog .dialog-foot .btn:not(.primary):not(.danger)');
  await eventually('the editor to close', () => page.execute("return document.querySelector('.note-dialog') === null;"));
}

// The clipboard of a desktop as another program there reads it, in the form asked for.
const clipboardOf = (desktop, target = 'UTF8_STRING') => execFileSync('xclip',
  ['-o', '-selection', 'clipboard', '-target', target],
  { env: { ...process.env, ...desktop }, timeout: 5_000, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
// A copy made by another program on that desktop, which owns the clipboard until something else takes it.
const owners = [];
function copyElsewhere(desktop, text) {
  const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-target', 'UTF8_STRING'],
    { env: { ...process.env, ...desktop }, stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(text);
  owners.push(owner);
}
const CLIP_ROWS = `return [...document.querySelectorAll('.clip-history .clip-content')].map((e) => e.textContent);`;

const made = (name) => mkdtempSync(join(tmpdir(), `bl-e2e-sync-${name}-`));
const homes = { a: made('a'), b: made('b'), keyringA: made('keyring-a'), keyringB: made('keyring-b') };

try {
  await withSyncService(service, async (url) => {
    let code = null;
    let recovery = null;
    await withDesktop(homes.keyringA, (desktopA) => withDesktop(homes.keyringB, async (desktopB) => {
      await withProgram(launcher, artifacts, { ...desktopA, BL_SYNC_URL: url }, async (a) => {
        await tabsShown(a);
        const footer = await eventually('the footer', () => a.execute(textOf('.sync-footer')));
        check('a new program shows sync off in its footer', footer.trim() === 'Sync off', footer);
        await writeNote(a, 'Packing list', 'Tent, stove and two maps.');

        // The footer leads to the settings tab, where sync is turned on.
        await a.click('.sync-footer');
        await eventually('the start view', () => a.execute(shown('.sync-start')));
        await a.click('.sync-start .btn.primary');
        await eventually('the enable form', () => a.execute(shown('.sync-form input[type="password"]')));
        await a.type('.sync-form .sync-field:nth-of-type(1) input', PASSPHRASE);
        await a.type('.sync-form .sync-field:nth-of-type(2) input', PASSPHRASE);
        await a.click('.sync-form button[type="submit"]');
        code = await eventually('the done view', () => a.execute(textOf('.sync-form .sync-code')));
        recovery = await a.execute(textOf('.recovery-key'));
        check('turning sync on shows the sync code and the recovery key', code.startsWith('BL1-') &&
          /^[A-Z0-9]{4}(-[A-Z0-9]{4}){12}$/.test(recovery), `${code} ${recovery}`);
        await a.screenshot('sync-enabled.png');
        // The code is taken to the other computer through the clipboard, copied as a secret.
        await a.click('.sync-code-box .btn');
        await eventually('the copied label', async () => (await a.execute(textOf('.sync-code-box .btn'))) === 'Copied');
        const copied = clipboardOf(desktopA);
        check('the copy button puts the sync code on the clipboard', copied === code, copied);
        const targets = clipboardOf(desktopA, 'TARGETS').split('\n');
        check('the sync code is offered as a secret to clipboard histories',
          targets.includes('x-kde-passwordManagerHint'), targets.join(' '));
        await a.click('.sync-check input');
        await a.click('.sync-form .btn.primary');
        await upToDate(a, 'the status view of the first program');
        const round = await lastRound(a, '↓ 0 · ↑ 1', "the first pass to send the note written before");
        check('the first pass sends the note written before sync was on', Boolean(round), round);

        await withProgram(launcher, artifacts, { ...desktopB, BL_SYNC_URL: url }, async (b) => {
          await tabsShown(b);
          await writeNote(b, 'Bike repairs', 'New chain, check the brakes.');
          await openSettings(b);
          await b.click('.sync-start .btn:not(.primary)');
          await eventually('the join form', () => b.execute(shown('.sync-form input[type="text"]')));
          await b.type('.sync-form input[type="text"]', copied);
          await b.type('.sync-form input[type="password"]', PASSPHRASE);
          await b.click('.sync-form button[type="submit"]');
          await upToDate(b, 'the status view of the joined program');
          check('the second program joins with the code and passphrase the first showed', true);
          await b.screenshot('sync-joined.png');

          await syncUntilListed(b, 'Packing list');
          const arrived = await openNote(b, 'Packing list');
          check('the note written on the first shows on the second', arrived.includes('Tent, stove and two maps.'), arrived);
          await b.screenshot('sync-note-arrived.png');
          await b.type('.note-rich', ' And rope.');
          await b.click('.note-dialog .dialog-foot .btn.primary');
          await eventually('the editor to close', () => b.execute("return document.querySelector('.note-dialog') === null;"));
          await openSettings(b);
          await lastRound(b, '↓ 0 · ↑ 1', 'the second program to send its change');

          await openSettings(a);
          await a.click('.sync-status-view .row .btn:first-child');
          await openNotes(a);
          const back = await eventually('the change in the first program', async () => {
            const text = await openNote(a, 'Packing list');
            if (text.includes('And rope.')) return text;
            await closeEditor(a);
            return null;
          });
          check('a change made on the second comes back to the first', back.includes('Tent, stove and two maps.'), back);
          await closeEditor(a);
          await listed(a, ['Packing list', 'Bike repairs'], 'a note the second had before it joined reaches the first');

          // A plain copy made well after the secret one (past the program's window for its own writes) is recorded,
          // so by then the secret one has been seen and left out.
          copyElsewhere(desktopA, 'a plain copy');
          await a.click('[role="tab"]:nth-child(2)');
          const rows = await eventually('the plain copy in the clipboard tab', async () => {
            const texts = await a.execute(CLIP_ROWS);
            return texts.includes('a plain copy') ? texts : null;
          });
          check('the copied sync code stays out of the clipboard history', !rows.includes(code), JSON.stringify(rows));
        }, homes.b);
      }, homes.a);
    }));

    // New desktops over the same keyrings and homes: what each program saved, in its database and secret store.
    await withDesktop(homes.keyringA, (desktopA) => withDesktop(homes.keyringB, async (desktopB) => {
      await withProgram(launcher, artifacts, { ...desktopA, BL_SYNC_URL: url }, async (a) => {
        await tabsShown(a);
        await openSettings(a);
        await upToDate(a, 'the first program, opened again, to be set up');
        await a.click('.sync-status-view .btn.small');
        const again = await eventually('the sync code', () => a.execute(textOf('.sync-reveal .sync-code')));
        check('the first program, opened again, is still in sync with the same code', again === code, again);
        await writeNote(a, 'Second trip', 'Leave on Friday.');
        await openSettings(a);
        await lastRound(a, '↓ 0 · ↑ 1', 'the first program, opened again, to send its new note');

        // The second computer's keyring lost the data key (a keyring made anew, say): it opens locked and takes
        // the recovery key shown when sync was turned on.
        execFileSync('secret-tool', ['clear', 'service', 'com.brimlatch.desktop', 'username', 'sync-dek'],
          { env: { ...process.env, ...desktopB } });
        await withProgram(launcher, artifacts, { ...desktopB, BL_SYNC_URL: url }, async (b) => {
          await tabsShown(b);
          const locked = await eventually('the locked footer', async () => {
            const text = (await b.execute(textOf('.sync-footer'))) ?? '';
            return text.includes('locked') ? text.trim() : null;
          });
          check('without its data key the second program shows sync locked', locked === 'Sync locked: enter your passphrase', locked);
          await b.click('.sync-footer');
          await eventually('the unlock form', async () => (await b.execute(textOf('.sync-form h4'))) === 'Unlock sync');
          await b.type('.sync-form input[type="password"]', recovery);
          await b.click('.sync-form button[type="submit"]');
          await upToDate(b, 'the second program to unlock with the recovery key');
          check('the recovery key unlocks the second program', true);
          await openNotes(b);
          const text = await openNote(b, 'Packing list');
          check('the second program, opened again, keeps the synced note with its change',
            text.includes('Tent, stove and two maps.') && text.includes('And rope.'), text);
          await closeEditor(b);
          await syncUntilListed(b, 'Second trip');
          check('a note written after both were opened again still travels', true);

          // Sync turned off on the first with its notes deleted from the service: the second learns of it at its
          // next pass, and turned off there too it keeps every note.
          await openSettings(a);
          await a.click('.sync-status-view .row .btn:nth-child(2)');
          await a.click('.sync-disconnect input[type="checkbox"]');
          const label = await a.execute(textOf('.sync-disconnect .btn.danger'));
          await a.click('.sync-disconnect .btn.danger');
          await eventually('the start view after turning off', () => a.execute(shown('.sync-start')));
          const off = await a.execute(textOf('.sync-footer'));
          check('turning off and deleting leaves the first program off', label === 'Turn off and delete' &&
            off.trim() === 'Sync off', `${label}; ${off}`);
          await openNotes(a);
          await listed(a, ['Second trip', 'Packing list', 'Bike repairs'], 'the first program keeps its notes');

          await openSettings(b);
          await b.click('.sync-status-view .row .btn:first-child');
          const told = await eventually('the second program to learn the account is gone', async () => {
            const state = await b.execute(STATE);
            return state !== 'Up to date' && state !== 'Syncing' ? `${state}: ${await b.execute(textOf('.sync-status dd.error'))}` : null;
          });
          check('the second program shows that the sync account is gone', told === 'Error: storage rejected the credentials: this sync account no longer exists', told);
          await b.screenshot('sync-account-gone.png');
          await b.click('.sync-status-view .row .btn:nth-child(2)');
          await b.click('.sync-disconnect .btn.danger');
          await eventually('the start view of the second program', () => b.execute(shown('.sync-start')));
          await openNotes(b);
          await listed(b, ['Second trip', 'Packing list', 'Bike repairs'], 'the second program, turned off, keeps every note');
        }, homes.b);
      }, homes.a);
    }));
  });
} catch (err) {
  check('the run completes', false, err.stack);
} finally {
  for (const owner of owners) owner.kill();
  for (const home of Object.values(homes)) await removeHome(home);
}
finish('sync e2e');
