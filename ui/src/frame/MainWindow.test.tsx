import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { applyLanguage } from '../i18n';
import { MainWindow } from './MainWindow';
import { TABS } from './tabs';
import type { MainWindowViews, TabViewProps } from './tabs';

// Stand-ins for the features' views, each showing what the frame handed it.
const probe = (id: string) =>
  function Probe({ focusSignal }: TabViewProps) {
    return <div data-testid="view">{`${id} ${focusSignal}`}</div>;
  };

const VIEWS: MainWindowViews = {
  tabs: Object.fromEntries(TABS.map((tab) => [tab.id, probe(tab.id)])) as MainWindowViews['tabs'],
  welcome: ({ onDone }) => (
    <button type="button" onClick={onDone}>
      finish welcome
    </button>
  ),
  banners: [() => <div className="banner">first banner</div>, () => <div className="banner">second banner</div>],
  footer: ({ onOpenSettings }) => (
    <button type="button" onClick={onOpenSettings}>
      open settings
    </button>
  ),
};

const viewText = () => screen.getByTestId('view').textContent;

// The frame draws once the core has said whether onboarding is done.
async function start(handlers: Record<string, Handler> = {}) {
  const bridge = installFakeBridge({
    app_onboarding: () => ({ done: true, offerUinput: false, pasteWorks: true }),
    diag_focus_report: () => null,
    'window:hide': () => null,
    ...handlers,
  });
  render(<MainWindow views={VIEWS} />);
  await waitFor(() => expect(document.querySelector('.main')?.childElementCount).toBeGreaterThan(0));
  return bridge;
}

const selected = () => screen.getByRole('tab', { selected: true }).textContent;

beforeEach(() => {
  resetEvents();
  installEventReceiver();
});

describe('MainWindow', () => {
  it('shows the seven tabs with notes active, and a click switches', async () => {
    await start();
    expect(screen.getAllByRole('tab').map((tab) => tab.textContent)).toEqual([
      'Notes', 'Clipboard', 'Ports', 'Runtimes', 'AI', 'System', 'Settings',
    ]);
    expect(selected()).toBe('Notes');
    await userEvent.click(screen.getByRole('tab', { name: 'Ports' }));
    expect(selected()).toBe('Ports');
    expect(document.querySelector('.main')).toHaveAttribute('data-mod', 'ports');
  });

  it('renders again in the language the core switches to', async () => {
    await start();
    await act(() => applyLanguage('vi', 'vi'));
    expect(selected()).toBe('Ghi chú');
    await act(() => applyLanguage('en', 'auto'));
    expect(selected()).toBe('Notes');
  });

  it('toggle-tab hides on the active tab, switches on another and ignores an unknown one', async () => {
    const bridge = await start();
    const cases: Array<[unknown, string, number]> = [
      ['clipboard', 'Clipboard', 0],
      ['clipboard', 'Clipboard', 1],
      ['versions', 'Runtimes', 1],
      ['quick-note', 'Runtimes', 1],
      [null, 'Runtimes', 1],
    ];
    for (const [payload, tab, hides] of cases) {
      act(() => bridge.emit('window://toggle-tab', payload));
      expect(selected(), String(payload)).toBe(tab);
      await waitFor(() => expect(bridge.callsOf('window:hide')).toHaveLength(hides));
    }
  });

  it('window://shown switches to its tab, keeps the tab when it names none, and reports focus', async () => {
    const bridge = await start();
    act(() => bridge.emit('window://shown', { sentAtMs: 100, shownAtMs: 120, tab: 'ai' }));
    expect(selected()).toBe('AI');
    act(() => bridge.emit('window://shown', { sentAtMs: 200, shownAtMs: 230, tab: null }));
    expect(selected()).toBe('AI');
    await waitFor(() => expect(bridge.callsOf('diag_focus_report')).toHaveLength(2));
    expect(bridge.callsOf('diag_focus_report')[1]).toEqual({
      report: { label: 'main', documentFocused: expect.any(Boolean), inputFocused: false, sentAtMs: 200, shownAtMs: 230 },
    });
  });

  it('reacts to a window://shown that came before it was mounted', async () => {
    const bridge = installFakeBridge({ app_onboarding: () => ({ done: true, offerUinput: false, pasteWorks: true }) });
    bridge.emit('window://shown', { sentAtMs: 1, shownAtMs: 2, tab: 'system' });
    render(<MainWindow views={VIEWS} />);
    expect((await screen.findByRole('tab', { selected: true })).textContent).toBe('System');
    expect(bridge.callsOf('app_onboarding')).toHaveLength(1);
  });

  it('shows only the welcome screen until onboarding is done, then the tabs with notes active', async () => {
    await start({ app_onboarding: () => ({ done: false, offerUinput: true, pasteWorks: true }) });
    await waitFor(() => expect(screen.queryByRole('tablist')).not.toBeInTheDocument());
    expect(screen.queryByTestId('view')).not.toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'finish welcome' }));
    expect(selected()).toBe('Notes');
    expect(viewText()).toBe('notes 0');
  });

  it('hands the focus signal only to the views that take it', async () => {
    const bridge = await start();
    // Let the onboarding answer land first.
    await act(() => vi.waitFor(() => expect(bridge.callsOf('app_onboarding')).toHaveLength(1)));
    const cases: Array<[string, string]> = [
      ['ports', 'ports 11'],
      ['system', 'system 0'],
      ['ai', 'ai 13'],
      ['settings', 'settings 0'],
      ['notes', 'notes 15'],
    ];
    cases.forEach(([tab, shown], index) => {
      act(() => bridge.emit('window://shown', { sentAtMs: 1, shownAtMs: 11 + index, tab }));
      expect(viewText(), tab).toBe(shown);
    });
  });

  it('draws neither the tabs nor the welcome screen until the core says which, whichever it says', async () => {
    for (const done of [false, true]) {
      let answer: (reply: unknown) => void = () => {};
      const bridge = installFakeBridge({ app_onboarding: () => new Promise((resolve) => (answer = resolve)) });
      const { unmount } = render(<MainWindow views={VIEWS} />);
      await act(() => vi.waitFor(() => expect(bridge.callsOf('app_onboarding')).toHaveLength(1)));
      expect(document.querySelector('.main')?.childElementCount).toBe(0);
      act(() => answer({ done, offerUinput: false, pasteWorks: true }));
      if (done) expect((await screen.findByRole('tab', { selected: true })).textContent).toBe('Notes');
      else await screen.findByRole('button', { name: 'finish welcome' });
      expect(screen.queryByRole('tablist') === null).toBe(!done);
      unmount();
    }
  });

  it('shows the banners in order above the content, and the footer opens the settings', async () => {
    await start();
    const banners = [...document.querySelectorAll('.banner')];
    expect(banners.map((banner) => banner.textContent)).toEqual(['first banner', 'second banner']);
    expect(banners[1].nextElementSibling).toHaveAttribute('role', 'tabpanel');
    await userEvent.click(screen.getByRole('button', { name: 'open settings' }));
    expect(selected()).toBe('Settings');
    expect(viewText()).toBe('settings 0');
  });

  it('shows the tabs when the onboarding question fails', async () => {
    const bridge = await start({ app_onboarding: () => { throw { code: 'internal', message: 'db' }; } });
    await waitFor(() => expect(bridge.callsOf('app_onboarding')).toHaveLength(1));
    expect(screen.getByRole('tablist')).toBeInTheDocument();
  });
});
