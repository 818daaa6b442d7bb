import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { SyncStatus } from '../lib/bridge';
import { installFakeBridge } from '../test/fakeBridge';
import { pageClock } from '../test/pageClock';
import type { Handler } from '../test/fakeBridge';
import { SyncPanel } from './SyncPanel';

const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);
const OFF: SyncStatus = { state: 'disabled', lastSyncAt: null, lastError: null, lastReport: null, account: null, notice: null };
const IDLE: SyncStatus = { ...OFF, state: 'idle', account: 'acct', lastSyncAt: NOW - 5 * 60_000 };
const ENABLED = { syncCode: 'BL1-ABCDEF-GHIJKL', recoveryKey: 'AAAA-BBBB-CCCC' };

const { flush } = pageClock(NOW);

async function panel(status: SyncStatus | Promise<SyncStatus>, handlers: Record<string, Handler> = {}) {
  const bridge = installFakeBridge({ sync_status: () => status, clipboard_write: () => null, ...handlers });
  const view = render(<SyncPanel />);
  await flush();
  return { bridge, view };
}

const button = (name: string) => screen.getByRole('button', { name });
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
async function click(name: string) {
  fireEvent.click(button(name));
  await flush();
}

describe('SyncPanel', () => {
  it('shows nothing before the first status arrives', async () => {
    const { view } = await panel(new Promise<SyncStatus>(() => {}));
    expect(view.container).toBeEmptyDOMElement();
  });

  it('starts with the intro, the notice of a removed bucket and the two ways in', async () => {
    await panel({ ...OFF, notice: 'bucket_removed' });
    expect(document.querySelector('.banner.info')).toHaveTextContent('Sync through your own bucket is no longer supported');
    expect(screen.getByText(/No account or email/)).toBeInTheDocument();
    expect(screen.getByText(/Clipboard history never syncs/)).toHaveClass('small', 'muted');
    expect(button('Turn on sync')).toHaveClass('primary');
    expect(button('I have a sync code')).toBeEnabled();
  });

  it('enables only a long enough passphrase typed twice alike, and shows the mismatch once the repeat is typed', async () => {
    await panel(OFF);
    await click('Turn on sync');
    const submit = () => screen.getByRole('button', { name: 'Turn on sync' });
    expect(screen.getByLabelText('Passphrase (8+ characters)')).toHaveFocus();
    const cases: Array<[string, string, boolean, boolean]> = [
      ['1234567', '1234567', false, false],
      ['12345678', '', false, false],
      ['12345678', '1234567', false, true],
      ['12345678', '12345678', true, false],
    ];
    for (const [pass, repeat, enabled, mismatch] of cases) {
      type('Passphrase (8+ characters)', pass);
      type('Repeat passphrase', repeat);
      expect(submit().hasAttribute('disabled'), `${pass}/${repeat}`).toBe(!enabled);
      expect(screen.queryByText('Passphrases do not match') !== null, `${pass}/${repeat}`).toBe(mismatch);
    }
    await click('Back');
    expect(button('I have a sync code')).toBeInTheDocument();
  });

  it("shows the core's refusal of a passphrase the page counts long enough", async () => {
    const refusal = { code: 'invalid', message: 'passphrase must be at least 8 characters' };
    const { bridge } = await panel(OFF, { sync_enable: () => { throw refusal; } });
    await click('Turn on sync');
    // Four emoji are eight UTF-16 units and four characters.
    type('Passphrase (8+ characters)', '🔑🔑🔑🔑');
    type('Repeat passphrase', '🔑🔑🔑🔑');
    await click('Turn on sync');
    expect(bridge.callsOf('sync_enable')).toEqual([{ passphrase: '🔑🔑🔑🔑' }]);
    expect(document.querySelector('.banner.error')).toHaveTextContent('passphrase must be at least 8 characters');
    expect(screen.getByLabelText('Passphrase (8+ characters)')).toHaveValue('🔑🔑🔑🔑');
    await click('Back');
    await click('Turn on sync');
    expect(document.querySelector('.banner.error')).toBeNull();
  });

  it('keeps the done view until the recovery key is saved, whatever the status says, and copies as secrets', async () => {
    let release: (value: unknown) => void = () => {};
    const { bridge } = await panel(OFF, { sync_enable: () => new Promise((resolve) => (release = resolve)) });
    await click('Turn on sync');
    type('Passphrase (8+ characters)', 'correct horse');
    type('Repeat passphrase', 'correct horse');
    await click('Turn on sync');
    expect(button('Turning on…')).toBeDisabled();
    act(() => release(ENABLED));
    await flush();
    act(() => bridge.emit('sync://status', IDLE));

    expect(screen.getByText('Sync is on')).toBeInTheDocument();
    expect(screen.getByText('BL1-ABCDEF-GHIJKL')).toHaveClass('sync-code');
    expect(document.querySelector('pre.recovery-key')).toHaveTextContent('AAAA-BBBB-CCCC');
    const [copyCode, copyKey] = screen.getAllByRole('button', { name: 'Copy' });
    fireEvent.click(copyKey);
    await flush();
    fireEvent.click(copyCode);
    await flush();
    expect(bridge.callsOf('clipboard_write')).toEqual([
      { text: 'AAAA-BBBB-CCCC', secret: true },
      { text: 'BL1-ABCDEF-GHIJKL', secret: true },
    ]);
    expect(screen.getAllByRole('button', { name: 'Copied' })).toHaveLength(2);

    expect(button('Done')).toBeDisabled();
    fireEvent.click(screen.getByLabelText('I have saved my recovery key'));
    await click('Done');
    expect(screen.getByText('Up to date')).toHaveClass('sync-state', 'idle');
  });

  it('keeps the form while turning on or joining though the status changes before the reply', async () => {
    const steps: Array<[string, () => Promise<void>, string]> = [
      ['Turn on sync', async () => {
        type('Passphrase (8+ characters)', 'correct horse');
        type('Repeat passphrase', 'correct horse');
        await click('Turn on sync');
      }, 'Turning on…'],
      ['I have a sync code', async () => {
        type('Sync code', 'BL1-ABC');
        type('Passphrase or recovery key', 'secret');
        await click('Join');
      }, 'Joining…'],
    ];
    for (const [way, fill, busyLabel] of steps) {
      let release: (value: unknown) => void = () => {};
      const pending = () => new Promise((resolve) => (release = resolve));
      const { bridge, view } = await panel(OFF, { sync_enable: pending, sync_join: pending });
      await click(way);
      await fill();
      act(() => bridge.emit('sync://status', IDLE));
      expect(button(busyLabel), way).toBeDisabled();
      expect(screen.queryByText('Up to date'), way).toBeNull();
      act(() => release(way === 'Turn on sync' ? ENABLED : null));
      await flush();
      expect(screen.getByText(way === 'Turn on sync' ? 'Sync is on' : 'Up to date'), way).toBeInTheDocument();
      view.unmount();
    }
  });

  it("leaves a view's failure behind when the status brings in another view", async () => {
    const refuse = () => { throw { code: 'internal', message: 'refused here' }; };
    const LOCKED: SyncStatus = { ...OFF, state: 'locked', account: 'acct' };
    const cases: Array<[string, SyncStatus, () => Promise<void>, SyncStatus, string]> = [
      ['unlock, then unlocked elsewhere', LOCKED, async () => {
        type('Passphrase or recovery key', 'nope');
        await click('Unlock');
      }, IDLE, 'Up to date'],
      ['turn on, then joined elsewhere', OFF, async () => {
        await click('Turn on sync');
        type('Passphrase (8+ characters)', 'correct horse');
        type('Repeat passphrase', 'correct horse');
        await click('Turn on sync');
      }, IDLE, 'Up to date'],
      ['join, then the device locks', OFF, async () => {
        await click('I have a sync code');
        type('Sync code', 'BL1-ABC');
        type('Passphrase or recovery key', 'secret');
        await click('Join');
      }, LOCKED, 'Unlock sync'],
    ];
    for (const [name, first, act_, next, heading] of cases) {
      const { bridge, view } = await panel(first, { sync_unlock: refuse, sync_enable: refuse, sync_join: refuse });
      await act_();
      expect(document.querySelector('.banner.error'), name).toHaveTextContent('refused here');
      act(() => bridge.emit('sync://status', next));
      expect(screen.getByText(heading), name).toBeInTheDocument();
      expect(document.querySelector('.banner.error'), name).toBeNull();
      view.unmount();
    }
  });

  it('joins with the code as typed and a secret, both required', async () => {
    const { bridge } = await panel(OFF, { sync_join: () => null });
    await click('I have a sync code');
    expect(screen.getByLabelText('Sync code')).toHaveFocus();
    expect(screen.getByLabelText('Sync code')).toHaveAttribute('placeholder', 'BL1-XXXXXX-XXXXXX-…');
    type('Sync code', '   ');
    type('Passphrase or recovery key', 'secret');
    expect(button('Join')).toBeDisabled();
    type('Sync code', ' bl1-abc ');
    type('Passphrase or recovery key', '');
    expect(button('Join')).toBeDisabled();
    type('Passphrase or recovery key', 'secret');
    await click('Join');
    expect(bridge.callsOf('sync_join')).toEqual([{ code: ' bl1-abc ', secret: 'secret' }]);
    expect(button('Turn on sync')).toBeInTheDocument();
  });

  it('asks a locked device for its passphrase and shows a refusal', async () => {
    const { bridge } = await panel({ ...OFF, state: 'locked', account: 'acct' }, {
      sync_unlock: () => { throw { code: 'wrong_secret', message: 'wrong passphrase or recovery key' }; },
    });
    expect(screen.getByText('Unlock sync')).toBeInTheDocument();
    expect(button('Unlock')).toBeDisabled();
    type('Passphrase or recovery key', 'nope');
    await click('Unlock');
    expect(bridge.callsOf('sync_unlock')).toEqual([{ secret: 'nope' }]);
    expect(document.querySelector('.banner.error')).toHaveTextContent('wrong passphrase or recovery key');
    act(() => bridge.emit('sync://status', IDLE));
    expect(screen.getByText('Up to date')).toBeInTheDocument();
  });

  it('shows the status, the last error, the last round and conflicts only when there were some', async () => {
    const report = { pulled: 3, pushed: 1, conflicts: 0, compacted: false, picturesPulled: 0, picturesPushed: 0 };
    const { bridge } = await panel({ ...IDLE, state: 'offline', lastError: 'network error: down', lastReport: report });
    expect(screen.getByText('Offline')).toHaveClass('sync-state', 'offline');
    expect(screen.getByText(/last sync 5 minutes ago/)).toHaveClass('muted');
    expect(screen.getByText('network error: down')).toHaveClass('error');
    expect(screen.getByText('↓ 3 · ↑ 1')).toBeInTheDocument();
    expect(screen.queryByText(/conflict/)).toBeNull();
    act(() => bridge.emit('sync://status', { ...IDLE, lastReport: { ...report, conflicts: 2 } }));
    expect(screen.getByText(/↓ 3 · ↑ 1/)).toHaveTextContent('↓ 3 · ↑ 1 · 2 conflict(s) kept as copies');
    expect(screen.queryByText('Last error')).toBeNull();
  });

  it('reveals the code, asks for a pass without waiting, and turns sync off with or without the cloud copy', async () => {
    let codeAnswer: Handler = () => { throw { code: 'internal', message: 'could not read OS keyring: locked' }; };
    const { bridge } = await panel(IDLE, {
      sync_code: (args) => codeAnswer(args),
      sync_now: () => new Promise(() => {}),
      sync_disconnect: () => null,
    });
    await click('Show sync code');
    expect(screen.getByText(/could not read OS keyring: locked/)).toHaveClass('small', 'error');
    codeAnswer = () => 'BL1-CODE';
    await click('Show sync code');
    expect(screen.getByText('BL1-CODE')).toHaveClass('sync-code');
    expect(screen.getByText(/Keep it private/)).toBeInTheDocument();

    await click('Sync now');
    expect(bridge.callsOf('sync_now')).toHaveLength(1);
    expect(button('Sync now')).toBeEnabled();

    await click('Turn off sync…');
    expect(screen.getByText('Stop syncing on this computer? Its notes are kept.')).toBeInTheDocument();
    await click('Cancel');
    await click('Turn off sync…');
    fireEvent.click(screen.getByLabelText('Also delete my notes from Brimlatch Cloud (for all computers)'));
    await click('Turn off and delete');
    expect(bridge.callsOf('sync_disconnect')).toEqual([{ deleteCloud: true }]);
  });
});
