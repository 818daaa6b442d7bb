import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdateInfo, UpdateStatus } from '../lib/bridge';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { FakeBridge, Handler } from '../test/fakeBridge';
import { applyLanguage, timeOfDay } from '../i18n';
import { UpdateBanner } from './UpdateBanner';
import { UpdatesPanel } from './UpdatesPanel';

const info = (status: UpdateStatus, autoCheck = true): UpdateInfo => ({ currentVersion: '0.9.0', autoCheck, status });
const AVAILABLE: UpdateStatus = {
  state: 'available', version: '0.9.1', notes: '### New\n- A faster clipboard', notesVi: null, notesI18n: {},
};
const buttons = () => screen.queryAllByRole('button').map((b) => b.textContent);

let bridge: FakeBridge;
async function show(View: () => JSX.Element | null, status: UpdateStatus, handlers: Record<string, Handler> = {}) {
  bridge = installFakeBridge({ update_status: () => info(status), ...handlers });
  render(<View />);
  await waitFor(() => expect(bridge.callsOf('update_status')).toHaveLength(1));
  await act(async () => {});
}

beforeEach(() => {
  resetEvents();
  installEventReceiver();
});
afterEach(() => act(() => applyLanguage('en', 'auto')));

describe('UpdateBanner', () => {
  it.each<[string, UpdateStatus, string | null, string[]]>([
    ['idle', { state: 'idle' }, null, []],
    ['up to date', { state: 'upToDate', checkedAt: 1 }, null, []],
    ['a failed check', { state: 'error', message: 'offline', version: null }, null, []],
    ['available', AVAILABLE, 'Brimlatch 0.9.1 is available.', ['What’s New', 'Update Now', 'Later']],
    ['available without notes', { ...AVAILABLE, notes: '' }, 'Brimlatch 0.9.1 is available.', ['Update Now', 'Later']],
    ['downloading', { state: 'downloading', version: '0.9.1', downloaded: 512, total: 2048 },
      'Downloading Brimlatch 0.9.1… 25%', []],
    ['downloading an unknown size', { state: 'downloading', version: '0.9.1', downloaded: 512, total: null },
      'Downloading Brimlatch 0.9.1…', []],
    ['installing', { state: 'installing', version: '0.9.1' }, 'Installing Brimlatch 0.9.1. It restarts when done.', []],
    ['a failed install', { state: 'error', message: 'signature mismatch', version: '0.9.1' },
      'Update failed: signature mismatch', ['Try Again', 'Later']],
  ])('%s', async (_name, status, text, shown) => {
    await show(UpdateBanner, status);
    const banner = document.querySelector('.update-banner');
    if (text === null) {
      expect(banner).toBeNull();
      return;
    }
    expect(banner).toHaveClass(status.state);
    expect(banner).toHaveAttribute('role', 'status');
    expect(banner!.querySelector('.update-banner-text')!.textContent).toBe(text);
    expect(buttons()).toEqual(shown);
  });

  it('opens the notes of the update, and follows the status the core sends', async () => {
    await show(UpdateBanner, { state: 'idle' });
    expect(document.querySelector('.update-banner')).toBeNull();
    act(() => bridge.emit('update://status', info(AVAILABLE)));
    const chevron = () => document.querySelector('.whats-new-toggle .icon-svg')!;
    await userEvent.click(screen.getByRole('button', { name: 'What’s New' }));
    expect(document.querySelector('.update-banner .release-notes li')).toHaveTextContent('A faster clipboard');
    // The frame's own class turns the chevron over.
    expect(chevron()).toHaveClass('flip');
    await userEvent.click(screen.getByRole('button', { name: 'What’s New' }));
    expect(document.querySelector('.release-notes')).toBeNull();
    expect(chevron()).not.toHaveClass('flip');
  });

  it('hides the version put off with Later in every state, and shows another', async () => {
    await show(UpdateBanner, AVAILABLE);
    await userEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(document.querySelector('.update-banner')).toBeNull();
    act(() => bridge.emit('update://status', info({ state: 'error', message: 'x', version: '0.9.1' })));
    expect(document.querySelector('.update-banner')).toBeNull();
    act(() => bridge.emit('update://status', info({ ...AVAILABLE, version: '0.9.2' })));
    expect(screen.getByRole('status')).toHaveTextContent('Brimlatch 0.9.2 is available.');
  });

  it('shows why its own install failed until it tries again', async () => {
    let answer: () => unknown = () => {
      throw { code: 'update_failed', message: 'an update is already in progress' };
    };
    await show(UpdateBanner, { state: 'error', message: 'download failed', version: '0.9.1' }, {
      update_install: () => answer(),
    });
    await userEvent.click(screen.getByRole('button', { name: 'Try Again' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent('Update failed: an update is already in progress'));
    answer = () => new Promise(() => {});
    await userEvent.click(screen.getByRole('button', { name: 'Try Again' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent('Update failed: download failed'));
    expect(bridge.callsOf('update_install')).toHaveLength(2);
  });
});

describe('UpdatesPanel', () => {
  const NOW = Date.now();
  // A failure carries the time this page heard of it.
  const failedLine = (text: string) => new RegExp(`^${text} · \\d\\d:\\d\\d( [AP]M)?$`);
  it.each<[string, UpdateStatus, string | RegExp, string[], boolean]>([
    ['not checked', { state: 'idle' }, 'Brimlatch 0.9.0 · not checked yet', ['Check Now'], false],
    ['checking', { state: 'checking' }, 'Brimlatch 0.9.0 · Checking for updates…', ['Check Now'], true],
    ['up to date', { state: 'upToDate', checkedAt: NOW - 2 * 3_600_000 },
      'Brimlatch 0.9.0 · up to date (checked 2 hours ago)', ['Check Now'], false],
    ['available', AVAILABLE, 'Brimlatch 0.9.0 · Brimlatch 0.9.1 is available.', ['Update to 0.9.1', 'Check Now'], false],
    ['downloading', { state: 'downloading', version: '0.9.1', downloaded: 1, total: null },
      'Brimlatch 0.9.0 · Downloading Brimlatch 0.9.1…', ['Check Now'], true],
    ['a failed check', { state: 'error', message: 'offline', version: null },
      failedLine('Brimlatch 0.9.0 · Update failed: offline'), ['Check Now'], false],
    ['a failed install', { state: 'error', message: 'bad signature', version: '0.9.1' },
      failedLine('Brimlatch 0.9.0 · Update failed: bad signature'), ['Update to 0.9.1', 'Check Now'], false],
  ])('%s', async (_name, status, line, shown, checkDisabled) => {
    await show(UpdatesPanel, status);
    expect(document.querySelector('.update-line')!.textContent).toMatch(
      typeof line === 'string' ? new RegExp(`^${line.replace(/[.()]/g, '\\$&')}$`) : line,
    );
    // Only a failed install is an alarm here: the user asked for nothing when an automatic check failed.
    const alarm = status.state === 'error' && status.version !== null;
    expect(document.querySelector('.update-line span')).toHaveClass(alarm ? 'update-error' : 'muted');
    expect(buttons()).toEqual(shown);
    expect(screen.getByRole('button', { name: 'Check Now' }).hasAttribute('disabled')).toBe(checkDisabled);
    expect(document.querySelector('.update-settings .release-notes') !== null).toBe(status.state === 'available');
  });

  it('takes the replies of a check and of the switch, and keeps a failure until the next one', async () => {
    await show(UpdatesPanel, { state: 'idle' }, {
      update_check: () => info(AVAILABLE),
      update_set_auto: () => {
        throw { code: 'internal', message: 'database is locked' };
      },
      update_install: () => {
        throw { code: 'update_failed', message: 'no update to install; check for updates first' };
      },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Check Now' }));
    await screen.findByRole('button', { name: 'Update to 0.9.1' });
    const auto = screen.getByRole('checkbox', { name: 'Check for updates automatically' });
    expect(auto).toBeChecked();
    await userEvent.click(auto);
    expect(bridge.callsOf('update_set_auto')).toEqual([{ enabled: false }]);
    await screen.findByText('database is locked');
    expect(auto).toBeChecked();
    await userEvent.click(screen.getByRole('button', { name: 'Update to 0.9.1' }));
    await screen.findByText('no update to install; check for updates first');
    expect(screen.queryByText('database is locked')).toBeNull();
  });

  it('shows a check asked for here as running until it answers, and its failure in red with the time', async () => {
    let answer: (value: UpdateInfo) => void = () => {};
    await show(UpdatesPanel, { state: 'upToDate', checkedAt: NOW }, {
      update_check: () => new Promise<UpdateInfo>((resolve) => { answer = resolve; }),
    });
    const line = () => document.querySelector('.update-line span')!;
    await userEvent.click(screen.getByRole('button', { name: 'Check Now' }));
    expect(line()).toHaveTextContent('Checking for updates…');
    expect(screen.getByRole('button', { name: 'Check Now' })).toBeDisabled();
    await act(async () => answer(info({ state: 'error', message: 'network unreachable', version: null })));
    await waitFor(() => expect(line()).not.toHaveTextContent('Checking for updates…'));
    expect(line().textContent).toMatch(/^Update failed: network unreachable · \d\d:\d\d( [AP]M)?$/);
    expect(line()).toHaveClass('update-error');
    expect(screen.getByRole('button', { name: 'Check Now' })).toBeEnabled();

    // The next automatic check is not the user's: its failure is muted.
    act(() => bridge.emit('update://status', info({ state: 'checking' })));
    act(() => bridge.emit('update://status', info({ state: 'error', message: 'timed out', version: null })));
    expect(line().textContent).toMatch(/^Update failed: timed out · \d\d:\d\d( [AP]M)?$/);
    expect(line()).toHaveClass('muted');
  });

  it('shows a check that fails at once as running for a moment, then the time of each failure, also one like the last', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const at = (hour: number, minute: number) => new Date(2026, 11, 17, hour, minute).getTime();
    try {
      const failed = info({ state: 'error', message: 'could not resolve host', version: null });
      vi.setSystemTime(at(9, 5));
      // As the core does: "checking", the failure, then the reply, all within a few milliseconds.
      // The timers of waitFor are faked here, so the panel is shown without it.
      bridge = installFakeBridge({
        update_status: () => failed,
        update_check: () => {
          bridge.emit('update://status', info({ state: 'checking' }));
          bridge.emit('update://status', failed);
          return failed;
        },
      });
      const view = render(<UpdatesPanel />);
      await act(async () => {});
      const line = () => document.querySelector('.update-line span')!.textContent;
      expect(line()).toBe(`Update failed: could not resolve host · ${timeOfDay(at(9, 5))}`);

      vi.setSystemTime(at(9, 40));
      fireEvent.click(screen.getByRole('button', { name: 'Check Now' }));
      await act(async () => {});
      expect(bridge.callsOf('update_check')).toHaveLength(1);
      expect(line()).toBe('Checking for updates…');
      expect(screen.getByRole('button', { name: 'Check Now' })).toBeDisabled();
      await act(async () => vi.advanceTimersByTime(600));
      expect(line()).toBe(`Update failed: could not resolve host · ${timeOfDay(at(9, 40))}`);
      expect(screen.getByRole('button', { name: 'Check Now' })).toBeEnabled();

      vi.setSystemTime(at(10, 15));
      act(() => bridge.emit('update://status', info({ state: 'checking' })));
      act(() => bridge.emit('update://status', failed));
      expect(line()).toBe(`Update failed: could not resolve host · ${timeOfDay(at(10, 15))}`);

      // Settings opened later shows when the failure came, not when it was opened.
      view.unmount();
      vi.setSystemTime(at(11, 0));
      render(<UpdatesPanel />);
      await act(async () => {});
      expect(line()).toBe(`Update failed: could not resolve host · ${timeOfDay(at(10, 15))}`);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the switch as the core last said', async () => {
    await show(UpdatesPanel, { state: 'idle' }, { update_set_auto: (args) => info({ state: 'idle' }, args?.enabled as boolean) });
    const auto = screen.getByRole('checkbox', { name: 'Check for updates automatically' });
    await userEvent.click(auto);
    await waitFor(() => expect(auto).not.toBeChecked());
    act(() => bridge.emit('update://status', info({ state: 'checking' }, true)));
    expect(auto).toBeChecked();
  });
});
