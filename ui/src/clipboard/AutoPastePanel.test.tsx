import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { PasteInfo } from '../lib/bridge';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { AutoPastePanel } from './AutoPastePanel';

const SETUP =
  `echo 'KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"' | sudo tee ` +
  '/etc/udev/rules.d/70-brimlatch-uinput.rules && sudo udevadm control --reload-rules && sudo udevadm trigger ' +
  '--action=change --sysname-match=uinput && sudo udevadm settle';

const INFO: PasteInfo = {
  method: 'auto', effective: 'portal', uinputAvailable: false, ruleInstalled: false, canEnable: true,
  setupCommand: SETUP, native: false, needsPermission: false, portalAvailable: true,
};

// A command whose answer the test gives when it likes.
function held() {
  let settle: (outcome: { value?: unknown; error?: unknown }) => void = () => {};
  const handler: Handler = () =>
    new Promise((resolve, reject) => {
      settle = ({ value, error }) => (error === undefined ? resolve(value ?? null) : reject(error));
    });
  return { handler, answer: (outcome: { value?: unknown; error?: unknown }) => act(async () => settle(outcome)) };
}

async function start(info: Partial<PasteInfo> | (() => PasteInfo), handlers: Record<string, Handler> = {}) {
  const read = typeof info === 'function' ? info : () => ({ ...INFO, ...info });
  const bridge = installFakeBridge({ clip_paste_info: read, ...handlers });
  const view = render(<AutoPastePanel />);
  await act(async () => {});
  return { bridge, view };
}

const button = (name: string) => screen.queryByRole('button', { name });

describe('AutoPastePanel', () => {
  it('says in plain words when the road in use does not work here, and when none does', async () => {
    const NONE =
      'Picked entries are copied but cannot be pasted here: the virtual keyboard is not set up and no desktop portal ' +
      'offers keyboard access. Set up instant paste once below; until then, paste with Ctrl+V yourself.';
    const OTHER = 'The chosen method does not work on this desktop. Automatic uses the one that does.';
    const cases: Array<[Partial<PasteInfo>, string, string | null]> = [
      [{ method: 'auto', effective: 'portal', portalAvailable: false }, 'nothing that works on this desktop', NONE],
      [{ method: 'uinput', effective: 'uinput', portalAvailable: false }, 'nothing that works on this desktop', NONE],
      [{ method: 'uinput', effective: 'uinput', portalAvailable: true }, 'instant (virtual keyboard)', OTHER],
      [{ method: 'portal', effective: 'portal', portalAvailable: false, uinputAvailable: true, ruleInstalled: true },
        'desktop portal', OTHER],
      [{ method: 'auto', effective: 'portal', portalAvailable: true }, 'desktop portal', null],
    ];
    for (const [info, using, warning] of cases) {
      const { view } = await start(info);
      expect(view.container.querySelector('.muted.small b')?.textContent, JSON.stringify(info)).toBe(using);
      expect(view.container.querySelector('.banner.warn')?.textContent ?? null, JSON.stringify(info)).toBe(warning);
      view.unmount();
    }
    // With neither road the one-time set-up is the way out, offered right below.
    const { view } = await start({ method: 'auto', effective: 'portal', portalAvailable: false, canEnable: true });
    expect(button('Enable instant paste')).not.toBeNull();
    expect(button('Set up manually')).not.toBeNull();
    view.unmount();
  });

  it('says which road a paste takes and what the set-up block offers', async () => {
    const cases: Array<[Partial<PasteInfo>, string, string[]]> = [
      [{ method: 'auto', effective: 'uinput', uinputAvailable: true, ruleInstalled: true }, 'instant (virtual keyboard)',
        ['Disable']],
      [{ method: 'uinput', effective: 'uinput', canEnable: true }, 'instant (virtual keyboard)',
        ['Enable instant paste', 'Set up manually']],
      [{ method: 'uinput', effective: 'uinput', canEnable: false }, 'instant (virtual keyboard)', ['Set up manually']],
      [{ method: 'portal', effective: 'portal', uinputAvailable: true, ruleInstalled: true }, 'desktop portal',
        ['Disable']],
      // Writable for another reason than our rule: nothing of ours to remove.
      [{ method: 'auto', effective: 'uinput', uinputAvailable: true, ruleInstalled: false },
        'instant (virtual keyboard)', []],
    ];
    for (const [info, using, buttons] of cases) {
      const { view } = await start(info);
      expect(view.container.querySelector('.muted.small b')?.textContent, using).toBe(using);
      expect((screen.getByRole('radio', { checked: true }) as HTMLInputElement).value).toBe(info.method);
      expect(screen.getAllByRole('radio').map((r) => (r as HTMLInputElement).value)).toEqual(['auto', 'uinput', 'portal']);
      expect(screen.queryAllByRole('button').map((b) => b.textContent), JSON.stringify(info)).toEqual(buttons);
      expect(screen.queryByText('Instant paste is enabled.') !== null).toBe(info.uinputAvailable === true);
      view.unmount();
    }
  });

  it('says what enabling instant paste asks of the user: the password prompt, or the command run by hand', async () => {
    const cases: Array<[boolean, string, string | null]> = [
      [true, 'You will be asked for your administrator password once.', 'Enable instant paste'],
      [false, 'To enable it, choose “Set up manually”, run the command it shows in a terminal (it asks for your ' +
        'password there), then choose “Check again”.', null],
    ];
    for (const [canEnable, said, enable] of cases) {
      const { view } = await start({ canEnable });
      const text = view.container.querySelector('.setup-box p')!.textContent!;
      expect(text, String(canEnable)).toContain(said);
      expect(text.includes('administrator password once'), String(canEnable)).toBe(canEnable);
      expect(button('Enable instant paste')?.textContent ?? null).toBe(enable);
      view.unmount();
    }
  });

  it('shows the wait for the password on every action and keeps the radio buttons usable', async () => {
    const actions: Array<[string, () => void, Partial<PasteInfo>]> = [
      ['clip_uinput_enable', () => fireEvent.click(button('Enable instant paste')!), {}],
      ['clip_uinput_disable', () => fireEvent.click(button('Disable')!), { uinputAvailable: true, ruleInstalled: true }],
      ['clip_set_paste_method', () => fireEvent.click(screen.getByRole('radio', { name: /Desktop portal/ })), {}],
    ];
    for (const [cmd, run, info] of actions) {
      const pending = held();
      const { bridge, view } = await start(info, { [cmd]: pending.handler });
      run();
      await act(async () => {});
      const label = info.uinputAvailable ? 'Disable' : 'Enable instant paste';
      expect(button(label), cmd).toBeNull();
      expect(button('Waiting for password…'), cmd).toBeDisabled();
      for (const radio of screen.getAllByRole('radio')) expect(radio).toBeEnabled();
      // The selection moves only with the re-read after the action.
      expect((screen.getByRole('radio', { checked: true }) as HTMLInputElement).value, cmd).toBe('auto');
      await pending.answer({ value: null });
      expect(button(label), cmd).toBeEnabled();
      expect(bridge.callsOf('clip_paste_info'), cmd).toHaveLength(2);
      view.unmount();
    }
  });

  it('shows a failed action in the banner and the state read after it', async () => {
    let reads = 0;
    const { bridge } = await start(() => (++reads === 1 ? INFO : { ...INFO, method: 'portal' }), {
      clip_set_paste_method: () => {
        throw { code: 'internal', message: 'database lock poisoned' };
      },
    });
    fireEvent.click(screen.getByRole('radio', { name: /Desktop portal/ }));
    await act(async () => {});
    expect(bridge.callsOf('clip_set_paste_method')).toEqual([{ method: 'portal' }]);
    expect(document.querySelector('.banner.error')?.textContent).toBe('database lock poisoned');
    expect((screen.getByRole('radio', { checked: true }) as HTMLInputElement).value).toBe('portal');
  });

  it('shows the manual command, copies exactly it and checks again', async () => {
    const { bridge } = await start({}, { clipboard_write: () => null });
    expect(document.querySelector('.setup-command')).toBeNull();
    fireEvent.click(button('Set up manually')!);
    expect(document.querySelector('pre.setup-command')?.textContent).toBe(SETUP);
    fireEvent.click(button('Copy command')!);
    await act(async () => {});
    expect(bridge.callsOf('clipboard_write')).toEqual([{ text: SETUP }]);
    expect((bridge.callsOf('clipboard_write')[0]?.text as string).length).toBe(269);
    expect(bridge.callsOf('clip_paste_info')).toHaveLength(1);
    fireEvent.click(button('Check again')!);
    await act(async () => {});
    expect(bridge.callsOf('clip_paste_info')).toHaveLength(2);
    fireEvent.click(button('Hide')!);
    expect(document.querySelector('.setup-command')).toBeNull();
  });

  it('renders nothing when the first read fails', async () => {
    const { view } = await start(() => {
      throw { code: 'internal', message: 'nope' };
    });
    expect(view.container).toBeEmptyDOMElement();
  });
});
