// End-to-end check of the ports tab in the real program, against ports this script listens on itself: the table
// holds still under the pointer, and a failed Open keeps its error through the rescans.
//
//   node ui/e2e/ports.mjs LAUNCHER ARTIFACT_DIR
//
// A listening socket that no process holds reads as owned by nobody known, for root who sees every process.
//
// It needs a display (run it under scripts/with-xvfb) and writes ports.png into ARTIFACT_DIR.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { checker, eventually, scriptArgs, tabsShown, withProgram } from './harness.mjs';

const { launcher, artifacts } = scriptArgs('ports.mjs');

async function listen() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return server;
}

// A listener that no process holds: its only reference rides in a message on a local socket pair that nobody reads.
// It lives until the standard input closes, and says its port.
const UNHELD = `
import socket, sys
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen()
ours, theirs = socket.socketpair(socket.AF_UNIX)
socket.send_fds(ours, [b'x'], [listener.fileno()])
print(listener.getsockname()[1], flush=True)
listener.close()
sys.stdin.read()
`;
function unheldListener() {
  const child = spawn('python3', ['-c', UNHELD], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = new Promise((ok, fail) => {
    child.stdout.once('data', (line) => ok(Number(String(line).trim())));
    child.once('exit', (code) => fail(new Error(`python3 ended (${code}) before it listened`)));
  });
  return { port, stop: () => child.stdin.end() };
}

const ROW_PORTS = `return [...document.querySelectorAll('.ports-row > td:first-child > strong')].map((s) => Number(s.textContent));`;
// Where each column starts and how wide each cell of the table is.
const COLUMNS = `return [...document.querySelectorAll('.ports-table th, .ports-row td')]
  .map((c) => { const r = c.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.width)]; });`;
const OWNER_OF = `return [...document.querySelectorAll('.ports-row')]
  .find((r) => r.querySelector('td:first-child > strong')?.textContent === String(arguments[0]))
  ?.querySelector('td:nth-child(2)')?.innerText ?? null;`;
const BANNER = `return document.querySelector('.ports-tab .banner.error')?.textContent ?? null;`;

const { check, finish } = checker();
const servers = [];
let unheld = null;

try {
  servers.push(await listen());
  const first = servers[0].address().port;
  await withProgram(launcher, artifacts, {}, async (page) => {
    await tabsShown(page);
    await page.click('[role="tab"]:nth-child(3)');
    await eventually(`the row of port ${first}`, async () => (await page.execute(ROW_PORTS)).includes(first));

    // Each row's columns under the pointer are held against the same table with the pointer on its header. The
    // machine's other programs open and close ports meanwhile, and a rescan that changes the rows between the two
    // readings changes the columns too: that row is read again.
    const rowCount = (await page.execute(ROW_PORTS)).length;
    const moved = [];
    for (let row = 1; row <= rowCount; row++) {
      for (let tries = 0; tries < 5; tries++) {
        await page.hover('.ports-table th');
        const before = await page.execute(`return [document.querySelector('.ports-table tbody')?.innerText, ${COLUMNS.replace(/^return /, '').replace(/;\s*$/, '')}];`);
        await page.hover(`.ports-row:nth-child(${row}) td:nth-child(2)`);
        await eventually('the row under the pointer', () => page.execute(
          `return document.querySelector('.ports-row:nth-child(${row})')?.matches(':hover') ?? false;`));
        const columns = await page.execute(COLUMNS);
        await page.hover('.ports-table th');
        const after = await page.execute(`return document.querySelector('.ports-table tbody')?.innerText;`);
        if (before[0] !== after) continue;
        if (JSON.stringify(columns) !== JSON.stringify(before[1])) moved.push(row);
        break;
      }
    }
    check('no column moves while a row is hovered', moved.length === 0, moved.join(' '));
    await page.screenshot('ports.png');
    unheld = unheldListener();
    const ownerless = await unheld.port;
    const owner = await eventually(`the row of port ${ownerless}`, () => page.execute(OWNER_OF, [ownerless]));
    const expected = process.getuid() === 0 ? 'Owner unknown' : 'Process hidden: owned by another user (needs root to inspect)';
    check('a socket no process holds says what is known of its owner', owner.includes(expected), owner);

    // No browser is set up here, so Open fails. A port opened afterwards shows up only after a rescan, and the error
    // must still be there then.
    const index = (await page.execute(ROW_PORTS)).indexOf(first) + 1;
    await page.hover(`.ports-row:nth-child(${index}) td:nth-child(2)`);
    await page.click(`.ports-row:nth-child(${index}) .ports-hover`);
    const error = await eventually('the error of Open', () => page.execute(BANNER));
    servers.push(await listen());
    const second = servers[1].address().port;
    await eventually(`the rescan that finds port ${second}`, async () => (await page.execute(ROW_PORTS)).includes(second));
    check('a failed Open keeps its error through a rescan', (await page.execute(BANNER)) === error, error);
    await eventually('the error to go in its own time', async () => (await page.execute(BANNER)) === null);
    check('the error of Open goes in its own time', true);
  });
} catch (err) {
  check('ports end-to-end run', false, err.stack);
} finally {
  for (const server of servers) server.close();
  unheld?.stop();
}

finish('e2e ports');
