import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Available, JobState, Runtime } from '../lib/bridge';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { RuntimesTab } from './RuntimesTab';
import { shortPath, shownVersions, sizeText } from './logic';

const LANGS = ['node', 'python', 'rust', 'go', 'java', 'ruby', 'deno', 'bun', 'php'];
const NAMES: Record<string, string> = {
  node: 'Node.js', python: 'Python', rust: 'Rust', go: 'Go', java: 'Java', ruby: 'Ruby', deno: 'Deno', bun: 'Bun',
  php: 'PHP',
};

function runtime(id: string, over: Partial<Runtime> = {}): Runtime {
  return {
    id, name: NAMES[id], manager: null, managerVersion: null, active: null, default: null, installed: [],
    issue: null, freeInput: false, projectFile: null, installManager: null, addable: false, ...over,
  };
}

const NODE = runtime('node', {
  manager: 'nvm', managerVersion: '0.39.7',
  active: { version: '20.11.1', path: '/home/ann/.nvm/versions/node/v20.11.1/bin/node', managed: true },
  default: 'v20.11.1',
  installed: [
    { id: 'v22.1.0', version: '22.1.0', path: '', bytes: 1.5 * 1024 ** 3, isDefault: false },
    { id: 'v20.11.1', version: '20.11.1', path: '', bytes: 200, isDefault: true },
  ],
  projectFile: '.nvmrc',
});

function job(over: Partial<JobState> = {}): JobState {
  return {
    lang: 'node', action: 'install', version: 'v21.0.0', running: true, percent: null, line: '', error: null,
    cancelled: false, startedAt: 1, from: null, ...over,
  };
}

const AUTO = { on: false, file: '/home/ann/.bashrc', line: '. "$HOME/.config/brimlatch/shell/hook.sh"', script: '/home/ann/.config/brimlatch/shell/hook.sh' };

const scanOf = (list: Runtime[], probeTimedOut = false, loginSkipsRc: string | null = null) =>
  ({ runtimes: list, probeTimedOut, loginSkipsRc });

function start(handlers: Record<string, Handler>, list: Runtime[] = [NODE]) {
  const bridge = installFakeBridge({
    runtimes_scan: () => scanOf(list),
    runtimes_job: () => null,
    runtimes_auto_apply: () => AUTO,
    runtimes_updates: () => [],
    ...handlers,
  });
  render(<RuntimesTab focusSignal={1} />);
  return bridge;
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
async function click(element: HTMLElement) {
  fireEvent.click(element);
  await settle();
}
const card = (lang: string) => document.querySelector(`[data-lang="${lang}"]`) as HTMLElement;

beforeEach(() => {
  installEventReceiver();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => {
  resetEvents();
  vi.useRealTimers();
});

describe('RuntimesTab', () => {
  it('loads with an unforced scan, then a forced one, then the updates', async () => {
    const bridge = start({});
    await settle();
    expect(bridge.callsOf('runtimes_scan')).toEqual([{ force: false }, { force: true }]);
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === 'runtimes_scan' || c === 'runtimes_updates');
    expect(order).toEqual(['runtimes_scan', 'runtimes_scan', 'runtimes_updates']);
    expect(within(card('node')).getByText('nvm 0.39.7')).toBeTruthy();
    expect(within(card('node')).getByTitle(NODE.active!.path).textContent).toBe('~/.nvm/versions/node/v20.11.1/bin/node');
  });

  it('with nothing at all offers all nine languages, and one chosen becomes a card with the mise panel', async () => {
    const all = LANGS.map((id) => runtime(id, { addable: true, installManager: 'mise' }));
    start({}, all);
    await settle();
    expect(screen.getByText('No programming languages found on this computer.')).toBeTruthy();
    const chips = screen.getAllByText(/^\+ /);
    expect(chips.map((c) => c.textContent)).toEqual(LANGS.map((id) => `+ ${NAMES[id]}`));
    await click(screen.getByText('+ Go'));
    expect(within(card('go')).getByText('Install mise', { selector: 'h4' })).toBeTruthy();
    expect(screen.queryByText('+ Go')).toBeNull();
  });

  it('says the shell outlasted the probe and offers neither languages nor a PATH fix', async () => {
    const all = LANGS.map((id) => runtime(id, { addable: true, installManager: 'mise' }));
    const nvmUnseen = runtime('node', {
      manager: 'nvm', default: 'v20.11.1', installed: NODE.installed,
      issue: { kind: 'not_loaded', expected: '20.11.1', fix: ['export NVM_DIR="$HOME/.nvm"'] },
    });
    start({ runtimes_scan: () => scanOf([nvmUnseen, ...all.slice(1)], true) });
    await settle();
    expect(screen.getByText(/Your shell took longer than 12 seconds to start/).className).toContain('banner');
    expect(screen.queryByText('No programming languages found on this computer.')).toBeNull();
    expect(screen.queryAllByText(/^\+ /)).toEqual([]);
    expect(card('node')).toBeTruthy();
    expect(within(card('node')).queryByText(/Fix PATH/)).toBeNull();
    expect(within(card('node')).queryByText(/not set up in your shell/)).toBeNull();
  });

  it('names the login file that never reads ~/.bashrc and the line to add to it', async () => {
    let skipping: string | null = '/home/ann/.bash_profile';
    start({ runtimes_scan: () => scanOf([NODE], false, skipping) });
    await settle();
    const banner = screen.getByText(/Login shells read ~\/\.bash_profile, which does not read ~\/\.bashrc/);
    expect(banner.textContent).toContain('Add this line to ~/.bash_profile:');
    expect(within(banner).getByText('[ -f ~/.bashrc ] && . ~/.bashrc').tagName).toBe('CODE');
    skipping = null;
    await click(screen.getByText('Rescan'));
    expect(screen.queryByText(/Login shells read/)).toBeNull();
  });

  it('switches an added card to the picker once mise is installed', async () => {
    let list = [runtime('go', { addable: true, installManager: 'mise' })];
    const bridge = start({ runtimes_scan: () => scanOf(list), runtimes_available: () => ({ versions: [], fetchedAt: 0, stale: false }) });
    await settle();
    await click(screen.getByText('+ Go'));
    list = [runtime('go', { addable: true, manager: 'mise' })];
    bridge.emit('runtimes://changed', null);
    await settle();
    expect(within(card('go')).getByText('Install Go')).toBeTruthy();
  });

  it('disables every change while a job runs and shows the job only on its card', async () => {
    const python = runtime('python', {
      manager: 'uv', installed: [{ id: 'a', version: '3.12.4', path: '', bytes: 0, isDefault: false },
        { id: 'b', version: '3.11.0', path: '', bytes: 0, isDefault: true }], default: 'b',
    });
    start({ runtimes_job: () => job({ percent: 45.6, line: 'Downloading node' }) }, [NODE, python]);
    await settle();
    for (const lang of ['node', 'python']) {
      for (const name of ['Make default', 'Uninstall', 'Install version…'])
        expect(within(card(lang)).getByText(name).closest('button')!.disabled).toBe(true);
    }
    expect(within(card('python')).queryByRole('status')).toBeNull();
    const panel = within(card('node')).getByRole('status');
    expect(within(panel).getByText('46%')).toBeTruthy();
    expect((panel.querySelector('.rt-bar-inner') as HTMLElement).style.width).toBe('45.6%');
    expect(within(panel).getByText('Cancel').closest('button')!.disabled).toBe(false);
  });

  it('slides the bar when no percent is known', async () => {
    start({ runtimes_job: () => job() });
    await settle();
    expect(card('node').querySelector('.rt-sliding')).not.toBeNull();
  });

  it('asks before uninstalling, with the size, and the default has neither button', async () => {
    const bridge = start({ runtimes_run: () => null });
    await settle();
    const rows = card('node').querySelectorAll('.rt-row');
    expect(within(rows[1] as HTMLElement).queryByText('Uninstall')).toBeNull();
    expect(within(rows[1] as HTMLElement).queryByText('Make default')).toBeNull();
    expect(within(rows[1] as HTMLElement).getByText('1 MB')).toBeTruthy();
    await click(within(rows[0] as HTMLElement).getByText('Uninstall'));
    expect(bridge.callsOf('runtimes_run')).toEqual([]);
    expect(within(rows[0] as HTMLElement).getByText('Uninstall 22.1.0? This frees 1.5 GB.')).toBeTruthy();
    await click(within(rows[0] as HTMLElement).getByText('Uninstall', { selector: 'button' }));
    expect(bridge.callsOf('runtimes_run')).toEqual([{ lang: 'node', action: 'uninstall', version: 'v22.1.0' }]);
  });

  it('shows a refused run in the banner', async () => {
    start({
      runtimes_run: () => { throw { code: 'invalid', message: 'another version change is still running' }; },
    });
    await settle();
    await click(within(card('node')).getByText('Make default'));
    expect(screen.getByText('another version change is still running')).toBeTruthy();
  });

  it('brings a dismissed finished job back when shown again', async () => {
    const bridge = installFakeBridge({
      runtimes_scan: () => scanOf([NODE]), runtimes_auto_apply: () => AUTO, runtimes_updates: () => [],
      runtimes_job: () => job({ running: false, action: 'set_default', version: 'v22.1.0', percent: 100 }),
    });
    const { rerender } = render(<RuntimesTab focusSignal={1} />);
    await settle();
    expect(screen.getByText('Done: Node.js 22.1.0.')).toBeTruthy();
    expect(screen.getByText(/Open terminals keep the old version/)).toBeTruthy();
    await click(within(screen.getByRole('status')).getByText('Close'));
    expect(screen.queryByText('Done: Node.js 22.1.0.')).toBeNull();
    rerender(<RuntimesTab focusSignal={2} />);
    await settle();
    expect(screen.getByText('Done: Node.js 22.1.0.')).toBeTruthy();
    expect(bridge.callsOf('runtimes_job').length).toBe(2);
  });

  it('turns the hook on only after confirming, and off at once', async () => {
    const bridge = start({ runtimes_set_auto_apply: () => ({ file: AUTO.file, backup: null }) });
    await settle();
    const toggle = screen.getByLabelText('Apply right away in open terminals') as HTMLInputElement;
    await click(toggle);
    expect(screen.getByText('Turn on in ~/.bashrc')).toBeTruthy();
    await click(screen.getByText('Cancel', { selector: '.rt-auto button' }));
    expect(toggle.checked).toBe(false);
    expect(bridge.callsOf('runtimes_set_auto_apply')).toEqual([]);
    await click(toggle);
    await click(screen.getByText('Turn on'));
    expect(bridge.callsOf('runtimes_set_auto_apply')).toEqual([{ on: true }]);
    expect(screen.getByText(/^On\. Open a new terminal once/)).toBeTruthy();
  });
});

describe('VersionPicker', () => {
  const versions = (n: number, over: (i: number) => Partial<Available> = () => ({})): Available[] =>
    Array.from({ length: n }, (_, i) => ({
      id: `v${30 - i}.0.0`, version: `${30 - i}.0.0`, tag: null, line: String(30 - i), installed: false, ...over(i),
    }));

  async function open(list: Available[], stale = false, fetchedAt = Date.now()) {
    start({ runtimes_available: () => ({ versions: list, fetchedAt, stale }) });
    await settle();
    await click(within(card('node')).getByText('Install version…'));
  }

  it('shows no filters for 8 versions', async () => {
    await open(versions(8));
    expect(screen.queryByPlaceholderText('Filter versions')).toBeNull();
  });

  it('shows the lines and all chips for 9 versions with lines and no LTS', async () => {
    await open(versions(9));
    const chips = Array.from(card('node').querySelectorAll('.rt-panel .chip')).map((c) => c.textContent);
    expect(chips).toEqual(['Newest of each line', 'All (9)']);
    fireEvent.change(screen.getByPlaceholderText('Filter versions'), { target: { value: ' v25' } });
    await settle();
    expect(Array.from(card('node').querySelectorAll('.rt-pick-list code')).map((c) => c.textContent)).toEqual(['25.0.0']);
  });

  it('lists 40 of 150 and says so', async () => {
    await open(versions(150, () => ({ line: '' })));
    expect(card('node').querySelectorAll('.rt-pick-list li').length).toBe(40);
    expect(screen.getByText('Showing 40 of 150. Type to filter.')).toBeTruthy();
  });

  it('says when the list is stale', async () => {
    await open(versions(2), true, Date.now() - 3 * 3600_000);
    expect(screen.getByText(/^Offline: list from .*3 hours ago\.$/)).toBeTruthy();
  });
});

describe('logic', () => {
  it('sizes, paths and the lines of a list', () => {
    expect([sizeText(200), sizeText(1.5 * 1024 ** 3), sizeText(5.4 * 1024 ** 2)]).toEqual(['1 MB', '1.5 GB', '5 MB']);
    expect(shortPath('/home/ann/.bashrc')).toBe('~/.bashrc');
    expect(shortPath('/root/.bashrc')).toBe('/root/.bashrc');
    const list: Available[] = [
      { id: '1', version: '22.2.0', tag: 'pre-release', line: '22', installed: false },
      { id: '2', version: '22.1.0', tag: 'latest', line: '22', installed: false },
      { id: '3', version: '22.0.0', tag: null, line: '22', installed: false },
      { id: '4', version: '20.1.0', tag: 'LTS Iron', line: '20', installed: false },
    ];
    expect(shownVersions(list, '', 'lines').map((v) => v.id)).toEqual(['2', '4']);
    expect(shownVersions(list, '', 'lts').map((v) => v.id)).toEqual(['4']);
    expect(shownVersions(list, 'iron', 'all').map((v) => v.id)).toEqual(['4']);
  });

  it('filters version texts without regard to case', () => {
    const list: Available[] = [
      { id: 'temurin-21.0.2+13.0.LTS', version: 'temurin-21.0.2+13.0.LTS', tag: null, line: '', installed: false },
      { id: 'zulu-21.32.17', version: 'zulu-21.32.17', tag: null, line: '', installed: false },
      { id: 'Corretto-21.0.2', version: 'Corretto-21.0.2', tag: null, line: '', installed: false },
    ];
    const found = (typed: string) => shownVersions(list, typed, 'all').map((v) => v.id);
    expect(found('Temurin')).toEqual(['temurin-21.0.2+13.0.LTS']);
    expect(found('TEMURIN-21')).toEqual(['temurin-21.0.2+13.0.LTS']);
    expect(found('corretto')).toEqual(['Corretto-21.0.2']);
    expect(found('21')).toEqual([]);
  });
});
