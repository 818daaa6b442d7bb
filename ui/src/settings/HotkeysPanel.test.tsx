import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HotkeyCheck, HotkeyConfig } from '../lib/bridge';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { HotkeysPanel } from './HotkeysPanel';

const CONFIG: HotkeyConfig = { notes: 'Super+Shift+N', quickNote: '', clipboard: 'Super+Alt+V', ports: 'Super+Alt+P' };
const OK = (normalized: string): HotkeyCheck => ({ normalized, error: null, conflicts: [], inputMethodWarning: false });

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

async function start(handlers: Record<string, Handler> = {}, strategy = 'Plugin') {
  const bridge = installFakeBridge({
    hotkeys_get: () => ({ config: CONFIG, strategy }),
    hotkeys_suspend: () => null,
    hotkeys_resume: () => null,
    hotkeys_check: (args) => OK(String(args?.accel)),
    hotkeys_set: (args) => ({ ...CONFIG, [args?.target === 'quick-note' ? 'quickNote' : String(args?.target)]: args?.accel }),
    ...handlers,
  });
  const view = render(<HotkeysPanel />);
  await drawn();
  return { bridge, view };
}

const row = (target: string) => document.querySelector(`tr[data-target="${target}"]`) as HTMLElement;

// The panel draws its rows once the core's answer is in: the test waits for them rather than for a turn of the
// timers, which a cold run on a loaded machine can outlast.
const drawn = () => vi.waitFor(() => expect(row('notes')).not.toBeNull());

async function record(target: string) {
  fireEvent.click(within(row(target)).getByRole('button', { name: 'Change' }));
  await flush();
}

// A key pressed on a US layout, unless the event names another key.
async function press(code: string, init: KeyboardEventInit = {}) {
  const key = /^(?:Key|Digit)(.)$/.exec(code)?.[1].toLowerCase() ?? code;
  fireEvent.keyDown(document.body, { code, key, ...init });
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('HotkeysPanel', () => {
  it('records Super, Alt, N from the key codes and saves it with a notice for 2.5 s', async () => {
    const { bridge } = await start();
    await record('notes');
    expect(bridge.callsOf('hotkeys_suspend')).toHaveLength(1);
    expect(row('notes')).toHaveClass('recording');
    expect(within(row('notes')).getByText('Press the new shortcut…')).toBeVisible();
    for (const target of ['quick-note', 'clipboard', 'ports']) {
      for (const button of within(row(target)).getAllByRole('button')) expect(button).toBeDisabled();
    }
    expect(screen.getByRole('button', { name: 'Restore defaults' })).toBeDisabled();

    // WebKitGTK does not always set the meta flag while Super is down, so the key code decides.
    await press('MetaLeft', { key: 'Meta' });
    await press('AltLeft', { key: 'Alt', altKey: true });
    await press('KeyN', { key: 'n', altKey: true });
    expect(bridge.callsOf('hotkeys_check')).toEqual([{ target: 'notes', accel: 'Super+Alt+N' }]);

    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(bridge.callsOf('hotkeys_set')).toEqual([{ target: 'notes', accel: 'Super+Alt+N' }]);
    expect(screen.getByText('Saved Super+Alt+N')).toBeVisible();
    expect(within(row('notes')).getByText('Super+Alt+N').tagName).toBe('KBD');
    expect(bridge.callsOf('hotkeys_resume')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(2499));
    expect(screen.getByText('Saved Super+Alt+N')).toBeVisible();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByText('Saved Super+Alt+N')).toBeNull();
  });

  it('records the key as the layout names it, which is the key the grab takes under that layout', async () => {
    const { bridge } = await start();
    await record('ports');
    const presses: Array<[string, string, KeyboardEventInit]> = [
      ['KeyY', 'z', { altKey: true, metaKey: true }], // German: the key with Z on it
      ['KeyW', 'z', { altKey: true, ctrlKey: true }], // French AZERTY
      ['KeyR', 'P', { ctrlKey: true, shiftKey: true }], // Dvorak, shifted
      ['KeyP', 'з', { ctrlKey: true, altKey: true }], // Russian: no Latin letter, so the key's place
      ['Digit1', '&', { ctrlKey: true, altKey: true }], // AZERTY's unshifted digit row
      ['Numpad5', '5', { ctrlKey: true }],
    ];
    for (const [code, key, init] of presses) await press(code, { key, ...init });
    expect(bridge.callsOf('hotkeys_check').map((args) => args?.accel)).toEqual([
      'Super+Alt+Z', 'Ctrl+Alt+Z', 'Ctrl+Shift+P', 'Ctrl+Alt+P', 'Ctrl+Alt+1',
    ]);
  });

  it('keeps recording on Escape while Super is held, and cancels on Escape alone', async () => {
    const { bridge } = await start();
    await record('clipboard');
    await press('MetaLeft', { key: 'Meta' });
    await press('Escape', { key: 'Escape' });
    expect(row('clipboard')).toHaveClass('recording');
    fireEvent.keyUp(document.body, { code: 'MetaLeft', key: 'Meta' });
    await press('Escape', { key: 'Escape', shiftKey: true });
    expect(row('clipboard')).not.toHaveClass('recording');
    expect(bridge.callsOf('hotkeys_resume')).toHaveLength(1);
    expect(bridge.callsOf('hotkeys_check')).toHaveLength(0);
  });

  it('asks nothing for keys a hotkey cannot use, and hides every key from the page', async () => {
    const { bridge } = await start();
    await record('ports');
    const seen = vi.fn();
    document.body.addEventListener('keydown', seen);
    for (const code of ['Numpad5', 'ArrowUp', 'Tab', 'Minus', 'NumpadEnter', 'F25']) await press(code, { ctrlKey: true });
    await press('Space', { ctrlKey: true, shiftKey: true });
    await press('F24', { altKey: true });
    await press('Digit7', { ctrlKey: true });
    expect(bridge.callsOf('hotkeys_check').map((args) => args?.accel)).toEqual(['Ctrl+Shift+Space', 'Alt+F24', 'Ctrl+7']);
    expect(seen).not.toHaveBeenCalled();
    document.body.removeEventListener('keydown', seen);
  });

  it('keeps recording through a blur that leaves the window focused, as a shell grabbing Super alone causes', async () => {
    let focused = true;
    const { bridge } = await start({ 'window:has_focus': () => focused });
    await record('notes');
    await press('MetaLeft', { key: 'Meta' });
    fireEvent.blur(window);
    await flush();
    expect(row('notes')).toHaveClass('recording');
    await press('AltLeft', { key: 'Alt', altKey: true });
    await press('KeyN', { altKey: true });
    expect(bridge.callsOf('hotkeys_check').map((args) => args?.accel)).toEqual(['Super+Alt+N']);
    expect(bridge.callsOf('hotkeys_resume')).toHaveLength(0);

    focused = false;
    fireEvent.blur(window);
    await flush();
    expect(row('notes')).not.toHaveClass('recording');
    expect(bridge.callsOf('hotkeys_resume')).toHaveLength(1);
  });

  it('cancels and resumes when the window loses the focus, and when the panel goes away while recording', async () => {
    const { bridge, view } = await start({ 'window:has_focus': () => false });
    await record('notes');
    fireEvent.blur(window);
    await flush();
    expect(row('notes')).not.toHaveClass('recording');
    expect(bridge.callsOf('hotkeys_resume')).toHaveLength(1);

    await record('notes');
    view.unmount();
    await flush();
    expect(bridge.callsOf('hotkeys_resume')).toHaveLength(2);
  });

  it('shows a failed save, leaves recording and resumes the previous hotkeys', async () => {
    const { bridge } = await start({
      hotkeys_set: () => {
        throw { code: 'hotkey', message: 'Super+Alt+K: another program already holds this key combination' };
      },
    });
    await record('ports');
    await press('KeyK', { metaKey: true, altKey: true });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(screen.getByText('Super+Alt+K: another program already holds this key combination')).toHaveClass('banner');
    expect(row('ports')).not.toHaveClass('recording');
    expect(within(row('ports')).getByText('Super+Alt+P')).toBeVisible();
    expect(bridge.callsOf('hotkeys_resume')).toHaveLength(1);
  });

  it('clears a row without suspending, then shows it as not set', async () => {
    const { bridge } = await start();
    fireEvent.click(within(row('clipboard')).getByRole('button', { name: 'Clear' }));
    await flush();
    expect(bridge.callsOf('hotkeys_set')).toEqual([{ target: 'clipboard', accel: '' }]);
    expect(bridge.callsOf('hotkeys_suspend')).toHaveLength(0);
    expect(screen.getByText('Hotkey removed')).toBeVisible();
    expect(within(row('clipboard')).getByText('Not set')).toBeVisible();
    expect(within(row('clipboard')).queryByRole('button', { name: 'Clear' })).toBeNull();
  });

  it('shows only the reply to the last combination pressed, whatever order the replies come in', async () => {
    const pending: Array<(check: HotkeyCheck) => void> = [];
    const { bridge } = await start({
      hotkeys_check: (args) =>
        new Promise<HotkeyCheck>((resolve) => pending.push(() => resolve(OK(String(args?.accel))))),
    });
    await record('notes');
    await press('KeyA', { ctrlKey: true, altKey: true });
    await press('KeyB', { ctrlKey: true, altKey: true });
    pending[1](OK(''));
    await flush();
    pending[0](OK(''));
    await flush();
    expect(within(row('notes')).getByText('Ctrl+Alt+B')).toBeVisible();
    expect(within(row('notes')).queryByText('Ctrl+Alt+A')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(bridge.callsOf('hotkeys_set')).toEqual([{ target: 'notes', accel: 'Ctrl+Alt+B' }]);
  });

  it('shows the lines of a check reply', async () => {
    const cases: Array<[string, HotkeyCheck, string[], boolean]> = [
      ['taken', { normalized: 'Super+Alt+V', error: 'Super+Alt+V is already used for clipboard', conflicts: ['GNOME: x'], inputMethodWarning: true },
        ['Super+Alt+V is already used for clipboard. Try another combination, or Esc to cancel.'], false],
      ['GNOME has it', { normalized: 'Super+H', error: null, conflicts: ['GNOME: minimize', 'Custom shortcut: Term'], inputMethodWarning: true },
        ['Already used by GNOME: minimize, Custom shortcut: Term; it may not reach Brimlatch.',
          'Without Alt/Ctrl this may not work while typing with Unikey/Bamboo.'], true],
      ['free', OK('Ctrl+Alt+K'), [], true],
    ];
    for (const [name, reply, lines, saves] of cases) {
      const { view } = await start({ hotkeys_check: () => reply }, 'GnomeKeybinding');
      await record('notes');
      await press('KeyX', { ctrlKey: true });
      const cell = row('notes');
      expect(within(cell).getByText(reply.normalized).tagName, name).toBe('KBD');
      expect([...cell.querySelectorAll('.error-text, .warn-text')].map((e) => e.textContent), name).toEqual(lines);
      expect(within(cell).queryByRole('button', { name: 'Save' }) !== null, name).toBe(saves);
      view.unmount();
    }
  });

  it('explains the mechanism of the session before the input-method note', async () => {
    const ime = 'Vietnamese input methods (Unikey, Bamboo) swallow Super+Shift+letter while you type in a text field; combinations with Alt or Ctrl keep working there.';
    const cases: Array<[string, string]> = [
      ['GnomeKeybinding', 'Registered as GNOME custom shortcuts (Settings → Keyboard → Custom Shortcuts) and removed when Brimlatch quits. ' + ime],
      ['Manual', 'This desktop has no global-shortcut API: bind `brimlatch toggle notes|quick-note|clipboard|ports` in your desktop settings. ' + ime],
      ['Plugin', ime],
    ];
    for (const [strategy, text] of cases) {
      const { view } = await start({}, strategy);
      expect(view.container.querySelector('.hotkeys > p')?.textContent, strategy).toBe(text);
      view.unmount();
    }
  });

  it('shows the input-method note only while a hotkey uses Super+Shift with a letter', async () => {
    const defaults = { notes: 'Super+Alt+N', quickNote: '', clipboard: 'Super+Alt+V', ports: 'Super+Alt+P' };
    const cases: Array<[string, HotkeyConfig, string | undefined]> = [
      ['the defaults', defaults, undefined],
      ['Super+Shift with Ctrl too', { ...defaults, notes: 'Ctrl+Super+Shift+N' }, undefined],
      ['Super+Shift+letter', { ...defaults, quickNote: 'Super+Shift+Q' }, 'Vietnamese input methods'],
    ];
    for (const [name, config, start_] of cases) {
      installFakeBridge({ hotkeys_get: () => ({ config, strategy: 'Plugin' }) });
      const view = render(<HotkeysPanel />);
      await drawn();
      expect(view.container.querySelector('.hotkeys > p')?.textContent.slice(0, 24), name).toBe(start_);
      view.unmount();
    }
  });

  it('restores the defaults with a notice', async () => {
    const defaults = { ...CONFIG, notes: 'Super+Alt+N' };
    const { bridge } = await start({ hotkeys_reset: () => defaults });
    fireEvent.click(screen.getByRole('button', { name: 'Restore defaults' }));
    await flush();
    expect(bridge.callsOf('hotkeys_reset')).toHaveLength(1);
    expect(screen.getByText('Restored defaults')).toBeVisible();
    expect(within(row('notes')).getByText('Super+Alt+N')).toBeVisible();
  });
});
