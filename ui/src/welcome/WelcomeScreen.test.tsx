import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { FakeBridge, Handler } from '../test/fakeBridge';
import { applyLanguage } from '../i18n';
import { WHATS_NEW_SEEN_KEY } from '../lib/whatsNew';
import { WelcomeScreen } from './WelcomeScreen';

const HOTKEYS = { notes: 'Super+Alt+N', quickNote: 'Super+Alt+Q', clipboard: 'Super+Alt+V', ports: 'Super+Alt+P' };
const MOUNT_CALLS = ['app_onboarding', 'hotkeys_get', 'app_info'];

let bridge: FakeBridge;
let onDone: ReturnType<typeof vi.fn>;

async function open(handlers: Record<string, Handler> = {}) {
  bridge = installFakeBridge({
    app_onboarding: () => ({ done: false, offerUinput: true, pasteWorks: true }),
    hotkeys_get: () => ({ config: HOTKEYS, strategy: 'Plugin' }),
    app_autostart_set: (args) => args?.enabled,
    clip_uinput_enable: () => null,
    app_onboarding_finish: () => null,
    update_status: () => ({ currentVersion: '0.9.0', autoCheck: true, status: { state: 'idle' } }),
    app_info: () => ({ trayHost: 'present' }),
    ...handlers,
  });
  onDone = vi.fn();
  render(<WelcomeScreen onDone={onDone} />);
  await waitFor(() => expect(bridge.calls.map((c) => c.cmd)).toEqual(MOUNT_CALLS));
}

const sequence = () => bridge.calls.map((c) => c.cmd).filter((cmd) => !MOUNT_CALLS.includes(cmd));
const startButton = () => screen.getByRole('button');
const instantCard = () => screen.queryByRole('checkbox', { name: /Enable instant paste/ });
const autostartCard = () => screen.getByRole('checkbox', { name: /Start when I log in/ });

beforeEach(() => {
  resetEvents();
  installEventReceiver();
  localStorage.clear();
});
afterEach(() => act(() => applyLanguage('en', 'auto')));

describe('WelcomeScreen', () => {
  it.each<[string, 'unknown' | 'present' | 'absent', string, boolean]>([
    ['a panel', 'present', 'Lives in the tray. These shortcuts work from any app:', false],
    ['no answer yet', 'unknown', 'Lives in the tray. These shortcuts work from any app:', false],
    ['no panel', 'absent', 'These shortcuts work from any app:', true],
  ])('with %s it says where the program lives', async (_name, trayHost, intro, told) => {
    await open({ app_info: () => ({ trayHost }) });
    await waitFor(() => expect(document.querySelector('.welcome-intro')).toHaveTextContent(intro));
    const notice = document.querySelector('.welcome-no-tray');
    // The intro introduces the shortcuts: nothing comes between it and their list.
    await waitFor(() => expect(document.querySelector('.welcome-intro')?.nextElementSibling).toHaveClass('welcome-keys'));
    if (told) {
      expect(notice).toHaveTextContent('No tray icon can show on this desktop');
      expect(notice).toHaveTextContent('brimlatch show main');
      expect(notice?.nextElementSibling).toHaveClass('welcome-intro');
    } else {
      expect(notice).toBeNull();
    }
  });

  const refuse = () => {
    throw { code: 'internal', message: 'no' };
  };
  const ALL_KEYS = ['Super+Alt+N', 'Super+Alt+V', 'Super+Alt+P'];
  it.each<[string, Record<string, Handler>, string[], boolean]>([
    ['an offer and the hotkeys', {}, ALL_KEYS, true],
    ['nothing to offer', { app_onboarding: () => ({ done: false, offerUinput: false, pasteWorks: true }) }, ALL_KEYS, false],
    ['no answer to either question', { app_onboarding: refuse, hotkeys_get: refuse }, [], false],
  ])('with %s it shows the hotkeys and cards the core allows', async (_name, handlers, keys, card) => {
    await open(handlers);
    await waitFor(() => expect([...document.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(keys));
    if (keys.length > 0) {
      expect(document.querySelector('.welcome-keys')).toHaveTextContent(
        'Clipboard history: pick an entry and it is pasted where you were typing',
      );
    }
    expect(instantCard() !== null).toBe(card);
    expect(autostartCard()).toBeChecked();
    expect(startButton()).toHaveTextContent('Get started');
  });

  it('says when no road pastes here, with the one-time set-up as the way out', async () => {
    const NOT_YET = 'On this desktop a picked clipboard entry cannot be pasted yet: no desktop portal offers keyboard access.';
    const cases: Array<[Partial<{ offerUinput: boolean; pasteWorks: boolean }>, string | null, boolean]> = [
      [{ offerUinput: true, pasteWorks: false }, `${NOT_YET} Instant paste fixes that with a one-time set-up.`, true],
      [{ offerUinput: false, pasteWorks: false }, `${NOT_YET} Set up instant paste once in Settings → Auto-paste.`, false],
      [{ offerUinput: true, pasteWorks: true }, null, true],
    ];
    for (const [reply, text, card] of cases) {
      await open({ app_onboarding: () => ({ done: false, offerUinput: false, pasteWorks: true, ...reply }) });
      await waitFor(() => expect(instantCard() !== null).toBe(card));
      expect(document.querySelector('.welcome-paste')?.textContent ?? null).toBe(text);
      cleanup();
    }
  });

  it('Get started applies the choices in order, then ends onboarding and marks the version seen', async () => {
    let allow: () => void = () => {};
    await open({ clip_uinput_enable: () => new Promise<null>((done) => (allow = () => done(null))) });
    await waitFor(() => expect(instantCard()).toBeChecked());
    await userEvent.click(startButton());
    // The system asks for the password now; the button says so and takes no second press.
    await waitFor(() => expect(sequence()).toEqual(['app_autostart_set', 'clip_uinput_enable']));
    expect(startButton()).toHaveTextContent('Waiting for password…');
    expect(startButton()).toBeDisabled();
    expect(onDone).not.toHaveBeenCalled();
    allow();
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(sequence()).toEqual(['app_autostart_set', 'clip_uinput_enable', 'app_onboarding_finish', 'update_status']);
    expect(bridge.callsOf('app_autostart_set')).toEqual([{ enabled: true }]);
    expect(localStorage.getItem(WHATS_NEW_SEEN_KEY)).toBe('0.9.0');
  });

  it('a refused instant paste shows why, drops its card, and the next press goes on without it', async () => {
    await open({ clip_uinput_enable: () => { throw { code: 'failed', message: 'Request dismissed' }; } });
    await waitFor(() => expect(instantCard()).toBeInTheDocument());
    await userEvent.click(startButton());
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'Request dismissed. You can enable it later in Settings → Auto-paste.',
    );
    expect(instantCard()).not.toBeInTheDocument();
    expect(startButton()).toBeEnabled();
    expect(startButton()).toHaveTextContent('Get started');
    expect(sequence()).toEqual(['app_autostart_set', 'clip_uinput_enable']);
    expect(onDone).not.toHaveBeenCalled();

    await userEvent.click(startButton());
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf('clip_uinput_enable')).toHaveLength(1);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('unticked options turn start at login off and never ask for the password', async () => {
    await open();
    await waitFor(() => expect(instantCard()).toBeInTheDocument());
    await userEvent.click(autostartCard());
    await userEvent.click(instantCard()!);
    await userEvent.click(startButton());
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf('app_autostart_set')).toEqual([{ enabled: false }]);
    expect(sequence()).not.toContain('clip_uinput_enable');
  });

  it('a refused start at login does not stop the sequence', async () => {
    await open({ app_autostart_set: () => { throw { code: 'autostart', message: 'read-only' }; } });
    await waitFor(() => expect(instantCard()).toBeInTheDocument());
    await userEvent.click(startButton());
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('a failed finish keeps the screen with the reason, and the retry does not ask for the password again', async () => {
    let refusals = 1;
    await open({
      app_onboarding_finish: () => {
        if (refusals-- > 0) throw { code: 'internal', message: 'database is locked' };
        return null;
      },
    });
    await waitFor(() => expect(instantCard()).toBeInTheDocument());
    await userEvent.click(startButton());
    expect(await screen.findByRole('alert')).toHaveTextContent(/^database is locked$/);
    expect(startButton()).toBeEnabled();
    expect(onDone).not.toHaveBeenCalled();
    expect(instantCard()).not.toBeInTheDocument();

    await userEvent.click(startButton());
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf('clip_uinput_enable')).toHaveLength(1);
    expect(bridge.callsOf('app_onboarding_finish')).toHaveLength(2);
  });

  it('completes without the version when the core cannot give it, and leaves the storage alone', async () => {
    await open({ update_status: () => { throw 'Command update_status not found'; } });
    await userEvent.click(startButton());
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(sequence()).toContain('update_status');
    expect(localStorage.getItem(WHATS_NEW_SEEN_KEY)).toBeNull();
  });

  it('lists the twelve languages, follows the resolved one under auto, and Arabic turns it right to left', async () => {
    await open({ app_set_language: (args) => ({ pref: args?.language, resolved: args?.language }) });
    const list = screen.getByRole('combobox', { name: 'Language' });
    expect([...list.querySelectorAll('option')].map((o) => o.value)).toEqual([
      'en', 'vi', 'zh', 'ja', 'hi', 'es', 'fr', 'ar', 'bn', 'ru', 'pt', 'id',
    ]);
    await act(() => applyLanguage('vi', 'auto'));
    expect(list).toHaveValue('vi');

    await userEvent.selectOptions(list, 'العربية');
    expect(bridge.callsOf('app_set_language')).toEqual([{ language: 'ar' }]);
    await waitFor(() => expect(document.documentElement.dir).toBe('rtl'));
    expect(screen.getByRole('heading')).toHaveTextContent('مرحبًا بك في Brimlatch');
    expect(screen.getByRole('combobox', { name: 'اللغة' })).toHaveValue('ar');
  });
});
