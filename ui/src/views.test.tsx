import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, expect, it } from 'vitest';
import { installEventReceiver, resetEvents } from './lib/bridge/events';
import { installFakeBridge } from './test/fakeBridge';
import type { TabId } from './lib/bridge';
import { rootViewFor } from './views';

const HANDLERS = {
  app_onboarding: () => ({ done: true, offerUinput: false, pasteWorks: true }),
  notes_list: () => [],
  ports_scan: () => ({ ports: [], engineSilent: false }),
  ai_usage_get: () => ({
    providers: [], updatedAt: Date.now(), headline: null, ringShows: null, ring: null, trayEnabled: true,
    claudeKeychain: null,
  }),
  clip_list: () => [],
  clip_status: () => ({
    backend: 'x11', state: 'running', detail: null, paused: false, pausedUntil: null, autoPaste: true, storeError: null, tooLarge: null,
  }),
  app_info: () => ({
    version: '0.9.0', os: 'linux', wayland: false, desktop: '', hotkeyStrategy: 'Plugin',
    hotkeys: { notes: 'Super+Alt+N', quickNote: '', clipboard: 'Super+Alt+V', ports: 'Super+Alt+P' },
    deviceId: 'd', dataDir: '/d',
  }),
  app_autostart_get: () => false,
  hotkeys_get: () => ({
    config: { notes: 'Super+Alt+N', quickNote: '', clipboard: 'Super+Alt+V', ports: 'Super+Alt+P' },
    strategy: 'Plugin',
  }),
  clip_paste_info: () => ({
    method: 'auto', effective: 'portal', uinputAvailable: false, ruleInstalled: false, canEnable: true,
    setupCommand: 'sudo true', native: false, needsPermission: false, portalAvailable: true,
  }),
  sync_status: () => ({
    state: 'disabled', lastSyncAt: null, lastError: null, lastReport: null, account: null, notice: null,
  }),
  sysmon_get: () => ({
    load: { cpuPercent: 5, cpuCores: 8, ramUsed: 1, ramTotal: 2, diskUsed: 1, diskTotal: 2, diskMount: '/' },
    tray: { cpu: false, ram: false, disk: false },
  }),
  'window:is_visible': () => true,
  update_status: () => ({ currentVersion: '0.9.0', autoCheck: true, status: { state: 'idle' } }),
};

beforeEach(() => {
  resetEvents();
  installEventReceiver();
});

// The main window's view is imported on first use here, with every tab's module, which takes seconds on a busy
// machine.
it('gives each window label its root view', async () => {
  const cases: Array<[string, () => HTMLElement | null]> = [
    ['main', () => screen.queryByRole('tablist')],
    ['note-popup', () => screen.queryByPlaceholderText('What do you want to remember?')],
    ['clip-popup', () => screen.queryByPlaceholderText('Search clipboard…')],
    ['settings', () => screen.queryByRole('tablist')],
  ];
  for (const [label, shown] of cases) {
    installFakeBridge(HANDLERS, label);
    const Root = await rootViewFor(label);
    const { unmount } = render(<Root />);
    // The main window draws its tabs once the core has said that onboarding is done.
    await waitFor(() => expect(shown(), label).toBeInTheDocument());
    unmount();
  }
}, 15_000);

// Every tab's view mounts in turn, which takes a few seconds on a busy machine.
it('puts the views into their tabs', async () => {
  installFakeBridge(HANDLERS);
  const Root = await rootViewFor('main');
  render(<Root />);
  const cases: Array<[string, () => HTMLElement | null]> = [
    ['Ports', () => screen.queryByPlaceholderText('Filter by port, PID, process, container…')],
    ['Clipboard', () => screen.queryByPlaceholderText('Search clipboard history…')],
    ['Notes', () => screen.queryByPlaceholderText('Search notes…')],
    ['AI', () => screen.queryByText('Usage limits of the AI tools found on this computer.')],
    ['System', () => screen.queryByText('How busy this computer is, updated every 2 seconds.')],
    ['Settings', () => document.querySelector('[role="tabpanel"] .settings-tab .hotkey-table')],
    ['Settings', () => document.querySelector('[role="tabpanel"] .settings-tab .paste-settings')],
    ['Settings', () => document.querySelector('[role="tabpanel"] .settings-tab .sync-start')],
    ['Settings', () => document.querySelector('[role="tabpanel"] .settings-tab .update-settings')],
  ];
  for (const [tab, shown] of cases) {
    await userEvent.click(await screen.findByRole('tab', { name: tab }));
    await waitFor(() => expect(shown(), tab).toBeInTheDocument());
  }
}, 15_000);

it.each<[TabId, string]>([
  ['notes', 'Search notes…'],
  ['clipboard', 'Search clipboard history…'],
  ['ports', 'Filter by port, PID, process, container…'],
])('shows the %s tab again at its top, its field focused and whole, after its list was scrolled', async (tab, field) => {
  const bridge = installFakeBridge(HANDLERS);
  const Root = await rootViewFor('main');
  render(<Root />);
  act(() => bridge.emit('window://shown', { sentAtMs: 1, shownAtMs: 2, tab }));
  const input = await screen.findByPlaceholderText(field);
  const panel = screen.getByRole('tabpanel');
  panel.scrollTop = 200;
  act(() => bridge.emit('window://shown', { sentAtMs: 3, shownAtMs: 4, tab }));
  await waitFor(() => expect(panel.scrollTop).toBe(0));
  expect(document.activeElement).toBe(input);
});

it('puts the sync footer at the foot of the main window, where a click opens the settings', async () => {
  installFakeBridge(HANDLERS);
  const Root = await rootViewFor('main');
  render(<Root />);
  const footer = await screen.findByTitle('Sync settings');
  expect(footer).toHaveTextContent('Sync off');
  await userEvent.click(footer);
  await waitFor(() => expect(screen.getByRole('tab', { name: 'Settings' })).toHaveAttribute('aria-selected', 'true'));
});

it('puts the update banner and then the what\'s-new banner between the tab bar and the content', async () => {
  localStorage.setItem('bl.whatsNewSeen', '0.8.1');
  installFakeBridge({
    ...HANDLERS,
    update_status: () => ({
      currentVersion: '0.9.0', autoCheck: true,
      status: { state: 'available', version: '0.9.1', notes: null, notesVi: null, notesI18n: {} },
    }),
  });
  const Root = await rootViewFor('main');
  render(<Root />);
  await screen.findByText('Brimlatch is now 0.9.0.');
  await screen.findByText('Brimlatch 0.9.1 is available.');
  const order = [...document.querySelectorAll('.main > *')].map((element) => element.className.split(' ')[0]);
  expect(order.slice(0, 4)).toEqual(['tabs', 'update-banner', 'update-banner', 'content']);
  expect(document.querySelectorAll('.main > .update-banner')[1]).toHaveClass('whatsnew-banner');
  localStorage.clear();
});
