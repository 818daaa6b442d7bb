import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { SyncStatus } from '../lib/bridge';
import { installFakeBridge } from '../test/fakeBridge';
import { pageClock } from '../test/pageClock';
import { SyncFooter } from './SyncFooter';

const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);
const BASE: SyncStatus = { state: 'idle', lastSyncAt: null, lastError: null, lastReport: null, account: 'a', notice: null };

const { flush } = pageClock(NOW);

async function footer(status: SyncStatus | Promise<SyncStatus>, onOpenSettings = () => {}) {
  const bridge = installFakeBridge({ sync_status: () => status });
  render(<SyncFooter onOpenSettings={onOpenSettings} />);
  await flush();
  return bridge;
}

describe('SyncFooter', () => {
  it('shows nothing before the first status arrives', async () => {
    await footer(new Promise<SyncStatus>(() => {}));
    expect(document.querySelector('.sync-footer')).toBeNull();
  });

  it('says each state in one line', async () => {
    const cases: Array<[Partial<SyncStatus>, string]> = [
      [{ state: 'disabled' }, 'Sync off'],
      [{ state: 'locked' }, 'Sync locked: enter your passphrase'],
      [{ state: 'keyring' }, 'Sync waits for the OS keyring to be unlocked'],
      [{ state: 'syncing' }, 'Syncing…'],
      [{ state: 'offline', lastError: 'network error: down' }, 'Offline: will retry (network error: down)'],
      [{ state: 'offline' }, 'Offline: will retry ()'],
      [{ state: 'error', lastError: 'wrong key' }, 'Sync error: wrong key'],
      [{ state: 'error', lastError: 'e'.repeat(1_000_000) }, `Sync error: ${'e'.repeat(299)}…`],
      [{ state: 'idle' }, 'Sync ready'],
      [{ state: 'idle', lastSyncAt: NOW - 3 * 3_600_000 }, 'Synced · 3 hours ago'],
    ];
    for (const [change, text] of cases) {
      const status = { ...BASE, ...change };
      await footer(status);
      const line = document.querySelector('.sync-footer') as HTMLElement;
      expect(line.textContent, text).toBe(` ${text}`);
      expect(line).toHaveClass(status.state);
      expect(line.querySelector('.dot')).not.toBeNull();
      expect(line).toHaveAttribute('title', 'Sync settings');
      document.body.innerHTML = '';
    }
  });

  it('moves the relative time on within 30 s of the minute passing, without any event', async () => {
    await footer({ ...BASE, lastSyncAt: NOW - 60_000 });
    expect(screen.getByText(/Synced/)).toHaveTextContent('Synced · 1 minute ago');
    await act(() => vi.advanceTimersByTimeAsync(29_000));
    expect(screen.getByText(/Synced/)).toHaveTextContent('Synced · 1 minute ago');
    // Two minutes have passed since the pass at 60 s; the redraw due then shows it.
    await act(() => vi.advanceTimersByTimeAsync(31_000));
    expect(screen.getByText(/Synced/)).toHaveTextContent('Synced · 2 minutes ago');
  });

  it('follows the status events and opens the settings on a click', async () => {
    const open = vi.fn();
    const bridge = await footer({ ...BASE, state: 'disabled' }, open);
    act(() => bridge.emit('sync://status', { ...BASE, state: 'syncing' }));
    expect(screen.getByText(/Syncing…/)).toBeInTheDocument();
    fireEvent.click(document.querySelector('.sync-footer') as HTMLElement);
    expect(open).toHaveBeenCalledTimes(1);
  });
});
