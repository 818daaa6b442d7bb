import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import type { Load, SysmonSnapshot } from '../lib/bridge';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { REFRESH_MS, SystemTab } from './SystemTab';

const GIB = 1024 ** 3;

function load(over: Partial<Load> = {}): Load {
  return {
    cpuPercent: 12.4, cpuCores: 8, ramUsed: 3 * GIB, ramTotal: 8 * GIB, diskUsed: 100 * GIB, diskTotal: 400 * GIB,
    diskMount: '/', ...over,
  };
}

function snapshot(over: Partial<Load> = {}, tray = { cpu: true, ram: false, disk: false }): SysmonSnapshot {
  return { load: load(over), tray };
}

function start(handlers: Record<string, Handler>) {
  const bridge = installFakeBridge(handlers);
  const view = render(<SystemTab />);
  return { bridge, view };
}

// The answers of the fake bridge still on their way.
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

// Each gauge cell as "label: gauge text | sub-line | ...".
function cells(): string[] {
  return [...document.querySelectorAll('.system-gauge')].map((cell) => {
    const parts = [...cell.querySelectorAll('.system-gauge-name ~ div')].map((line) => line.textContent);
    const gauge = cell.querySelector('.usage-gauge-text')?.textContent;
    return [`${cell.querySelector('.system-gauge-name')?.textContent}: ${gauge}`, ...parts].join(' | ');
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  resetEvents();
  installEventReceiver();
});
afterEach(() => {
  vi.useRealTimers();
});

it('shows the mount point as a path, not a stray slash', async () => {
  start({ sysmon_get: () => snapshot() });
  await settle();
  expect(screen.getByText('/').tagName).toBe('CODE');
});

it('shows a gauge per metric with its sub-lines', async () => {
  const cases: Array<[string, Partial<Load>, string[]]> = [
    ['usual', {}, ['CPU: 12% | 8 cores', 'RAM: 38% | 3.0 / 8.0 GB', 'Disk: 25% | 100.0 / 400.0 GB | /']],
    ['no disk mount', { diskMount: null }, ['CPU: 12% | 8 cores', 'RAM: 38% | 3.0 / 8.0 GB', 'Disk: –']],
    ['no memory figures', { ramUsed: 0, ramTotal: 0 }, ['CPU: 12% | 8 cores', 'RAM: – | 0.0 / 0.0 GB', 'Disk: 25% | 100.0 / 400.0 GB | /']],
    ['a disk of size 0', { diskTotal: 0, diskUsed: 0 }, ['CPU: 12% | 8 cores', 'RAM: 38% | 3.0 / 8.0 GB', 'Disk: – | 0.0 / 0.0 GB | /']],
    ['over full', { cpuPercent: 130, ramUsed: 9 * GIB }, ['CPU: 100% | 8 cores', 'RAM: 100% | 9.0 / 8.0 GB', 'Disk: 25% | 100.0 / 400.0 GB | /']],
  ];
  for (const [what, over, expected] of cases) {
    const { view } = start({ sysmon_get: () => snapshot(over) });
    await settle();
    expect(cells(), what).toEqual(expected);
    view.unmount();
  }
  // The second and later sub-lines are muted; the cell the tray shows is marked.
  start({ sysmon_get: () => snapshot() });
  await settle();
  const disk = document.querySelectorAll('.system-gauge')[2];
  expect([...disk.querySelectorAll('.system-gauge-name ~ div')].map((d) => d.classList.contains('muted'))).toEqual([
    false, true,
  ]);
  const shown = [...document.querySelectorAll('.system-gauge')].map((c) => c.getAttribute('title'));
  expect(shown).toEqual(['In top bar', null, null]);
});

it('sends all three flags when a switch changes and takes the snapshot it gets back', async () => {
  const { bridge } = start({
    sysmon_get: () => snapshot(),
    sysmon_set_tray: (args) => ({ load: load(), tray: (args as { shown: SysmonSnapshot['tray'] }).shown }),
  });
  await settle();
  const ram = screen.getByRole('checkbox', { name: 'RAM' });
  expect(ram).not.toBeChecked();
  fireEvent.click(ram);
  await settle();
  expect(bridge.callsOf('sysmon_set_tray')).toEqual([{ shown: { cpu: true, ram: true, disk: false } }]);
  expect(ram).toBeChecked();
  expect(screen.getByRole('checkbox', { name: 'CPU' })).toBeChecked();
});

it('keeps the switches and shows the error when the choice cannot be stored', async () => {
  start({
    sysmon_get: () => snapshot(),
    sysmon_set_tray: () => {
      throw { code: 'internal', message: 'database is read only' };
    },
  });
  await settle();
  fireEvent.click(screen.getByRole('checkbox', { name: 'CPU' }));
  await settle();
  expect(screen.getByText('database is read only')).toBeInTheDocument();
  expect(screen.getByRole('checkbox', { name: 'CPU' })).toBeChecked();
  expect(screen.getByRole('checkbox', { name: 'Disk' })).not.toBeChecked();
});

it('shows only the error before a first snapshot, and the snapshot once one comes', async () => {
  let fail = true;
  start({
    sysmon_get: () => {
      if (fail) throw { code: 'internal', message: 'join failed' };
      return snapshot();
    },
  });
  await settle();
  expect(screen.getByText('join failed')).toBeInTheDocument();
  expect(screen.queryByText('How busy this computer is, updated every 2 seconds.')).toBeNull();
  fail = false;
  await act(() => vi.advanceTimersByTimeAsync(REFRESH_MS));
  expect(screen.getByText('How busy this computer is, updated every 2 seconds.')).toBeInTheDocument();
  expect(screen.queryByText('join failed')).toBeNull();
});

it('asks every 2 seconds while mounted, on every settings event, and never after', async () => {
  const { bridge, view } = start({ sysmon_get: () => snapshot() });
  await act(() => vi.advanceTimersByTimeAsync(4000));
  expect(bridge.callsOf('sysmon_get')).toHaveLength(3);
  act(() => bridge.emit('sysmon://settings', snapshot()));
  await settle();
  expect(bridge.callsOf('sysmon_get')).toHaveLength(4);
  view.unmount();
  await act(() => vi.advanceTimersByTimeAsync(4000));
  expect(bridge.callsOf('sysmon_get')).toHaveLength(4);
});
