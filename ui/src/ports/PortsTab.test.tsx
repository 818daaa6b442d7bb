import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PortEntry } from '../lib/bridge';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { forgetPageVisibility, setPageVisible } from '../test/pageVisibility';
import { ACTION_ERROR_MS, PortsTab, SCAN_PERIOD_MS } from './PortsTab';

const ROWS: PortEntry[] = [
  {
    port: 631, addrs: ['127.0.0.1', '::1'], pid: null, process: null, cmdline: null, user: 'root', container: null,
    ownerHidden: true,
  },
  {
    port: 3000, addrs: ['0.0.0.0', '::'], pid: 4242, process: 'node', cmdline: 'node server.js', user: 'ann',
    container: null, ownerHidden: false,
  },
  {
    port: 5433, addrs: ['0.0.0.0'], pid: 77, process: 'docker-proxy', cmdline: null, user: 'root',
    container: { id: '0123456789ab', name: 'shop-db', image: 'postgres:16', privatePort: 5432 }, ownerHidden: false,
  },
];

const scanOf = (ports: PortEntry[], engineSilent = false) => ({ ports, engineSilent });

function start(handlers: Record<string, Handler>) {
  const bridge = installFakeBridge({ ports_scan: () => scanOf(ROWS), ...handlers });
  render(<PortsTab focusSignal={1} />);
  return bridge;
}

// A click, then the answers of the fake bridge that it set off.
async function click(element: HTMLElement) {
  fireEvent.click(element);
  await act(() => vi.advanceTimersByTimeAsync(0));
}

const rowOf = (port: number) => screen.getByText(String(port)).closest('tr') as HTMLElement;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
  forgetPageVisibility();
});

describe('PortsTab', () => {
  it('lists the owners, filters, and kills after a confirmation', async () => {
    let alive = true;
    const bridge = start({
      ports_kill: () => null,
      ports_is_alive: () => alive,
      clipboard_write: () => null,
    });
    await act(() => vi.advanceTimersByTimeAsync(0));

    expect(screen.getByPlaceholderText('Filter by port, PID, process, container…')).toHaveFocus();
    expect(within(rowOf(631)).getByText('Process hidden: owned by another user (needs root to inspect)')).toBeVisible();
    expect(within(rowOf(631)).getByText('—')).toBeVisible();
    expect(within(rowOf(631)).queryByRole('button', { name: 'Kill' })).toBeNull();
    expect(within(rowOf(3000)).getByText('0.0.0.0 · ::')).toBeVisible();
    expect(within(rowOf(3000)).getByTitle('node server.js')).toBeVisible();
    expect(within(rowOf(5433)).getByText('→ :5432')).toBeVisible();
    expect(within(rowOf(5433)).getByRole('button', { name: 'Stop' })).toBeVisible();
    expect(within(rowOf(5433)).queryByRole('button', { name: 'Kill' })).toBeNull();

    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'zzz' } });
    expect(screen.getByText('Nothing is listening on “zzz”.')).toBeVisible();
    fireEvent.keyDown(screen.getByRole('searchbox'), { key: 'Escape' });
    expect(screen.getAllByRole('row')).toHaveLength(4);

    await click(within(rowOf(3000)).getByRole('button', { name: 'Copy PID' }));
    expect(bridge.callsOf('clipboard_write')).toEqual([{ text: '4242' }]);
    expect(screen.getByRole('status')).toHaveTextContent('Copied PID');

    await click(within(rowOf(3000)).getByRole('button', { name: 'Kill' }));
    expect(within(rowOf(3000)).getByText('Kill node?')).toBeVisible();
    expect(bridge.callsOf('ports_kill')).toEqual([]);
    await click(within(rowOf(3000)).getByRole('button', { name: 'Kill' }));
    expect(bridge.callsOf('ports_kill')).toEqual([{ pid: 4242, force: false }]);
    expect(within(rowOf(3000)).getByText('Stopping…')).toBeVisible();

    const scansBefore = bridge.callsOf('ports_scan').length;
    alive = false;
    await act(() => vi.advanceTimersByTimeAsync(250));
    expect(screen.getByRole('status')).toHaveTextContent('node (PID 4242) stopped');
    expect(bridge.callsOf('ports_scan').length).toBe(scansBefore + 1);
    expect(within(rowOf(3000)).getByRole('button', { name: 'Kill' })).toBeVisible();
  });

  it('offers the quieter actions in a menu too, which acts and closes on a pick or a press outside', async () => {
    const bridge = start({ clipboard_write: () => null });
    await act(() => vi.advanceTimersByTimeAsync(0));

    const more = within(rowOf(3000)).getByRole('button', { name: 'More actions' });
    await click(more);
    expect(more).toHaveAttribute('aria-expanded', 'true');
    const items = within(within(rowOf(3000)).getByRole('menu')).getAllByRole('menuitem').map((item) => item.textContent);
    expect(items).toEqual(['Open', 'Copy PID', 'Copy cmd']);
    await click(within(rowOf(3000)).getByRole('menuitem', { name: 'Copy cmd' }));
    expect(bridge.callsOf('clipboard_write')).toEqual([{ text: 'node server.js' }]);
    expect(screen.queryByRole('menu')).toBeNull();

    await click(within(rowOf(631)).getByRole('button', { name: 'More actions' }));
    expect(within(screen.getByRole('menu')).getAllByRole('menuitem').map((item) => item.textContent)).toEqual(['Open']);
    fireEvent.mouseDown(screen.getByRole('searchbox'));
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('says the owner is unknown, not hidden, when the scan could see every process', async () => {
    start({ ports_scan: () => scanOf([{ ...ROWS[0], ownerHidden: false }]) });
    await act(() => vi.advanceTimersByTimeAsync(0));

    expect(within(rowOf(631)).getByText('root')).toBeVisible();
    expect(within(rowOf(631)).getByText('Owner unknown')).toBeVisible();
    expect(screen.queryByText('Process hidden: owned by another user (needs root to inspect)')).toBeNull();
  });

  it('offers a forced kill when the process outlives the wait, and scans only while the page is visible', async () => {
    const bridge = start({
      ports_kill: () => null,
      ports_is_alive: () => true,
    });
    await act(() => vi.advanceTimersByTimeAsync(0));

    await click(within(rowOf(3000)).getByRole('button', { name: 'Kill' }));
    await click(within(rowOf(3000)).getByRole('button', { name: 'Kill' }));
    await act(() => vi.advanceTimersByTimeAsync(2900));
    expect(within(rowOf(3000)).getByText('Stopping…')).toBeVisible();
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(within(rowOf(3000)).getByText('Still running')).toBeVisible();

    const checksBefore = bridge.callsOf('ports_is_alive').length;
    await click(within(rowOf(3000)).getByRole('button', { name: 'Force kill' }));
    expect(bridge.callsOf('ports_kill').at(-1)).toEqual({ pid: 4242, force: true });
    expect(within(rowOf(3000)).getByText('Force killing…')).toBeVisible();
    await act(() => vi.advanceTimersByTimeAsync(1100));
    expect(within(rowOf(3000)).getByText('Still running')).toBeVisible();
    expect(bridge.callsOf('ports_is_alive').length - checksBefore).toBe(4);

    setPageVisible(false);
    const scans = bridge.callsOf('ports_scan').length;
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(bridge.callsOf('ports_scan').length).toBe(scans);
    setPageVisible(true);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(bridge.callsOf('ports_scan').length).toBe(scans + 1);
  });

  it('holds the rows still under a resting pointer through a rescan, until the pointer moves', async () => {
    let found = ROWS;
    start({ ports_scan: () => scanOf(found) });
    await act(() => vi.advanceTimersByTimeAsync(0));
    const table = screen.getByRole('table');
    const order = () => screen.getAllByRole('row').slice(1).map((r) => r.querySelector('strong')!.textContent);
    fireEvent.mouseEnter(table, { screenX: 40, screenY: 300 });

    // Port 80 opens above them and port 5433 closes.
    found = [{ ...ROWS[0]!, port: 80, user: 'www' }, ROWS[0]!, ROWS[1]!];
    await act(() => vi.advanceTimersByTimeAsync(SCAN_PERIOD_MS));
    expect(order()).toEqual(['631', '3000', '5433', '80']);
    expect(rowOf(5433)).toHaveClass('gone');
    // The toolkit's report of a move to the same place is no movement.
    fireEvent.mouseMove(table, { screenX: 40, screenY: 300 });
    expect(order()).toEqual(['631', '3000', '5433', '80']);

    fireEvent.mouseMove(table, { screenX: 41, screenY: 300 });
    expect(order()).toEqual(['80', '631', '3000']);
    // A pointer that moves on takes every scan as it comes.
    found = ROWS;
    await act(() => vi.advanceTimersByTimeAsync(SCAN_PERIOD_MS));
    fireEvent.mouseLeave(table, { screenX: 41, screenY: 900 });
    found = [ROWS[2]!];
    await act(() => vi.advanceTimersByTimeAsync(SCAN_PERIOD_MS));
    expect(order()).toEqual(['5433']);
  });

  it('keeps a failed Open in the banner for its own time, through the rescans', async () => {
    let scanFails = false;
    const bridge = start({
      ports_open: () => { throw { code: 'unsupported', message: 'Operation not supported' }; },
      ports_scan: () => {
        if (scanFails) throw { code: 'internal', message: 'cannot read /proc/net/tcp' };
        return scanOf(ROWS);
      },
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    await click(within(rowOf(3000)).getByRole('button', { name: 'Open' }));
    expect(screen.getByText('Operation not supported')).toHaveClass('banner');

    const scans = bridge.callsOf('ports_scan').length;
    await act(() => vi.advanceTimersByTimeAsync(ACTION_ERROR_MS - 100));
    expect(bridge.callsOf('ports_scan').length).toBeGreaterThan(scans + 1);
    expect(screen.getByText('Operation not supported')).toBeVisible();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.queryByText('Operation not supported')).toBeNull();

    // A failed scan, by contrast, shows only until a scan succeeds.
    scanFails = true;
    await act(() => vi.advanceTimersByTimeAsync(SCAN_PERIOD_MS));
    expect(screen.getByText('cannot read /proc/net/tcp')).toHaveClass('banner');
    scanFails = false;
    await act(() => vi.advanceTimersByTimeAsync(SCAN_PERIOD_MS));
    expect(screen.queryByText('cannot read /proc/net/tcp')).toBeNull();
  });

  it('shows a failed kill in the banner and leaves the row without state', async () => {
    start({
      ports_kill: () => {
        throw { code: 'permission_denied', message: 'permission denied: process 4242 belongs to another user' };
      },
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    await click(within(rowOf(3000)).getByRole('button', { name: 'Kill' }));
    await click(within(rowOf(3000)).getByRole('button', { name: 'Kill' }));
    expect(screen.getByText('permission denied: process 4242 belongs to another user')).toHaveClass('banner');
    expect(within(rowOf(3000)).getByRole('button', { name: 'Open' })).toBeInTheDocument();
  });

  it('asks for one scan at a time and says when the container engine does not answer', async () => {
    const answers: Array<() => void> = [];
    const bridge = start({
      ports_scan: () => new Promise((resolve) => answers.push(() => resolve(scanOf([ROWS[1]!], true)))),
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(() => vi.advanceTimersByTimeAsync(5 * SCAN_PERIOD_MS));
    for (let i = 0; i < 10; i++) await click(screen.getByRole('button', { name: 'Rescan now' }));
    expect(bridge.callsOf('ports_scan')).toHaveLength(1);
    await act(async () => answers[0]!());
    expect(within(rowOf(3000)).getByText('node')).toBeVisible();
    expect(screen.getByText('The container engine is not answering: the ports show without their containers.'))
      .toHaveClass('banner');
    // The ten clicks meanwhile ask for one scan more.
    expect(bridge.callsOf('ports_scan')).toHaveLength(2);
  });
});
