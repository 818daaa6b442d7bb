import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AppInfo } from '../lib/bridge';
import { applyLanguage } from '../i18n';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { sessionLine, settingsTab } from './SettingsTab';

const INFO: AppInfo = {
  version: '0.9.0', os: 'linux', wayland: false, desktop: 'xfce', hotkeyStrategy: 'Plugin',
  hotkeys: { notes: 'Super+Alt+N', quickNote: '', clipboard: 'Super+Alt+V', ports: 'Super+Alt+P' },
  deviceId: 'd-1', dataDir: '/home/ann/.local/share/dev.brimlatch', trayHost: 'present', databaseDamaged: false,
};

const SettingsTab = settingsTab({});
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

function start(handlers: Record<string, Handler> = {}) {
  const bridge = installFakeBridge({
    app_info: () => INFO,
    app_autostart_get: () => false,
    hotkeys_get: () => ({ config: INFO.hotkeys, strategy: 'Plugin' }),
    ...handlers,
  });
  const view = render(<SettingsTab focusSignal={0} />);
  return { bridge, view };
}

afterEach(async () => {
  vi.useRealTimers();
  await applyLanguage('en', 'auto');
});

describe('SettingsTab', () => {
  it('says where no panel shows the tray icon how to reach the program, and that a start at login opens it', async () => {
    for (const [trayHost, label, told] of [
      ['present', 'Start Brimlatch when I log in (hidden in the tray)', false],
      ['absent', 'Start Brimlatch when I log in (opens its window)', true],
    ] as const) {
      const { view } = start({ app_info: () => ({ ...INFO, trayHost }) });
      expect(await screen.findByRole('checkbox', { name: label })).toBeInTheDocument();
      const notice = document.querySelector('.no-tray');
      if (told) expect(notice).toHaveTextContent('No tray icon can show on this desktop');
      else expect(notice).toBeNull();
      view.unmount();
    }
  });

  it('writes the session line', () => {
    const cases: Array<[Pick<AppInfo, 'os' | 'wayland' | 'desktop'>, string]> = [
      [{ os: 'linux', wayland: false, desktop: 'xfce' }, 'linux · X11/native · xfce'],
      [{ os: 'linux', wayland: true, desktop: 'ubuntu:gnome' }, 'linux · Wayland · ubuntu:gnome'],
      [{ os: 'linux', wayland: true, desktop: '' }, 'linux · Wayland · unknown'],
    ];
    for (const [info, line] of cases) expect(sessionLine(info, 'unknown')).toBe(line);
  });

  it('stays empty while app_info fails, fills in at the first reply and asks again every 2 s until unmounted', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    let fail = true;
    const { bridge, view } = start({
      app_info: () => {
        if (fail) throw { code: 'internal', message: 'no' };
        return INFO;
      },
    });
    await flush();
    expect(view.container).toBeEmptyDOMElement();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(view.container).toBeEmptyDOMElement();
    fail = false;
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(bridge.callsOf('app_info')).toHaveLength(2);
    expect(view.container).toBeEmptyDOMElement();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bridge.callsOf('app_info')).toHaveLength(3);
    expect(screen.getByText('linux · X11/native · xfce')).toBeVisible();
    expect(screen.getByText('/home/ann/.local/share/dev.brimlatch').tagName).toBe('CODE');
    expect(screen.getByText('Hotkeys')).toHaveClass('settings-heading');
    // The panels of features not built yet leave no heading behind.
    expect([...view.container.querySelectorAll('.settings-heading')].map((h) => h.textContent)).toEqual([
      'Language', 'Startup', 'Hotkeys', 'About',
    ]);
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(bridge.callsOf('app_info')).toHaveLength(3);
  });

  it('puts the start-up switch back when the desktop refuses, and keeps the message', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const { bridge } = start({
      app_autostart_set: () => {
        throw { code: 'autostart', message: 'cannot write ~/.config/autostart/brimlatch.desktop' };
      },
    });
    await flush();
    const box = screen.getByRole('checkbox', { name: 'Start Brimlatch when I log in (hidden in the tray)' });
    expect(box).not.toBeChecked();
    fireEvent.click(box);
    await flush();
    expect(bridge.callsOf('app_autostart_set')).toEqual([{ enabled: true }]);
    expect(box).not.toBeChecked();
    expect(screen.getByText('cannot write ~/.config/autostart/brimlatch.desktop')).toHaveClass('banner', 'error');
  });

  it('takes the state the desktop reports after a change', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    start({ app_autostart_get: () => true, app_autostart_set: () => true });
    await flush();
    const box = screen.getByRole('checkbox');
    expect(box).toBeChecked();
    fireEvent.click(box);
    await flush();
    expect(box).toBeChecked();
  });

  it('stores "auto" for Same as system, and keeps showing that entry', async () => {
    const { bridge } = start({
      app_set_language: (args) => ({ pref: args?.language, resolved: 'fr' }),
    });
    const list = await screen.findByRole('combobox', { name: 'Language' }, { timeout: 10_000 });
    expect(list).toHaveClass('lang-select');
    expect(list.querySelectorAll('option')).toHaveLength(13);
    fireEvent.change(list, { target: { value: 'fr' } });
    // Loading a catalog may take a while on a busy machine.
    await waitFor(() => expect(document.documentElement.lang).toBe('fr-FR'), { timeout: 10_000 });
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'auto' } });
    await waitFor(() => expect(bridge.callsOf('app_set_language')).toEqual([{ language: 'fr' }, { language: 'auto' }]), {
      timeout: 10_000,
    });
    await waitFor(() => expect(screen.getByRole('combobox')).toHaveValue('auto'), { timeout: 10_000 });
    // The windows keep the resolved language.
    expect(document.documentElement.lang).toBe('fr-FR');
    expect(screen.getByRole('option', { name: 'Comme le système' })).toBeTruthy();
  }, 30_000);
});
