import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { applyLanguage } from '../i18n';
import { MainWindow } from './MainWindow';

function start(handlers: Record<string, Handler> = {}) {
  const bridge = installFakeBridge({
    app_onboarding: () => ({ done: true, offerUinput: false }),
    diag_focus_report: () => null,
    'window:hide': () => null,
    ...handlers,
  });
  render(<MainWindow />);
  return bridge;
}

const selected = () => screen.getByRole('tab', { selected: true }).textContent;

beforeEach(() => {
  resetEvents();
  installEventReceiver();
});

describe('MainWindow', () => {
  it('shows the seven tabs with notes active, and a click switches', async () => {
    start();
    expect(screen.getAllByRole('tab').map((tab) => tab.textContent)).toEqual([
      'Notes', 'Clipboard', 'Ports', 'Runtimes', 'AI', 'System', 'Settings',
    ]);
    expect(selected()).toBe('Notes');
    await userEvent.click(screen.getByRole('tab', { name: 'Ports' }));
    expect(selected()).toBe('Ports');
    expect(document.querySelector('.main')).toHaveAttribute('data-mod', 'ports');
  });

  it('renders again in the language the core switches to', async () => {
    start();
    await act(() => applyLanguage('vi', 'vi'));
    expect(selected()).toBe('Ghi chú');
    await act(() => applyLanguage('en', 'auto'));
    expect(selected()).toBe('Notes');
  });

  it('toggle-tab hides on the active tab, switches on another and ignores an unknown one', async () => {
    const bridge = start();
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
    const bridge = start();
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
    const bridge = installFakeBridge({ app_onboarding: () => ({ done: true, offerUinput: false }) });
    bridge.emit('window://shown', { sentAtMs: 1, shownAtMs: 2, tab: 'system' });
    render(<MainWindow />);
    expect(selected()).toBe('System');
    await waitFor(() => expect(bridge.callsOf('app_onboarding')).toHaveLength(1));
  });

  it('shows only the welcome screen until onboarding is done', async () => {
    start({ app_onboarding: () => ({ done: false, offerUinput: true }) });
    await waitFor(() => expect(screen.queryByRole('tablist')).not.toBeInTheDocument());
  });

  it('shows the tabs when the onboarding question fails', async () => {
    const bridge = start({ app_onboarding: () => { throw { code: 'internal', message: 'db' }; } });
    await waitFor(() => expect(bridge.callsOf('app_onboarding')).toHaveLength(1));
    expect(screen.getByRole('tablist')).toBeInTheDocument();
  });
});
