import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../test/fakeBridge';
import { commandApi } from './commands';
import { installEventReceiver, listen, resetEvents } from './events';
import { invoke } from './transport';

describe('invoke', () => {
  it('resolves with the value and rejects with the error exactly as the core sent them', async () => {
    const cmdError = { code: 'not_found', message: 'note n1 not found' };
    installFakeBridge({
      app_info: () => ({ version: '0.9.0' }),
      notes_delete: () => {
        throw cmdError;
      },
    });
    await expect(invoke('app_info')).resolves.toEqual({ version: '0.9.0' });
    await expect(invoke('notes_delete', { id: 'n1' })).rejects.toEqual(cmdError);
    await expect(invoke('no_such')).rejects.toBe('Command no_such not found');
  });

  it('reads the reply text in either form the core writes it, keeping every character', async () => {
    // The core writes text that is mostly ASCII with its other characters escaped, and other text as it is.
    const cases: Array<[string, unknown]> = [
      ['{"ok":true,"value":"caf\\u00e9 \\u2028\\u2029 \\ud83d\\ude00"}', 'caf\u00e9 \u2028\u2029 \ud83d\ude00'],
      ['{"ok":true,"value":"caf\u00e9 \u2028\u2029 \ud83d\ude00"}', 'caf\u00e9 \u2028\u2029 \ud83d\ude00'],
      ['{"ok":true,"value":["\\"q\\" \\\\ \\u0000 \\u001f </script>"]}', ['"q" \\ \0 \x1f </script>']],
      ['{"ok":true,"value":{"\u6f22":null}}', { '\u6f22': null }],
    ];
    for (const [text, value] of cases) {
      window.webkit = { messageHandlers: { bl: { postMessage: async () => text } } };
      await expect(invoke('any'), text).resolves.toEqual(value);
    }
    window.webkit = { messageHandlers: { bl: { postMessage: async () => '{"ok":false,"error":{"code":"x","message":"\\u2028"}}' } } };
    await expect(invoke('any')).rejects.toEqual({ code: 'x', message: '\u2028' });
  });

  it('rejects when the page runs outside the program', async () => {
    delete window.webkit;
    await expect(invoke('app_info')).rejects.toMatch(/not running inside Brimlatch/);
  });
});

describe('commandApi', () => {
  it('sends the arguments object each command reads', async () => {
    const bridge = installFakeBridge();
    const cases: Array<[() => Promise<unknown>, string, Record<string, unknown> | undefined]> = [
      [() => commandApi.notesList(), 'notes_list', undefined],
      [() => commandApi.notesCreate('hello', 'Title'), 'notes_create', { body: 'hello', title: 'Title' }],
      [() => commandApi.notesCreate('hello'), 'notes_create', { body: 'hello' }],
      [() => commandApi.notesUpdate('n1', { pinned: true }), 'notes_update', { id: 'n1', pinned: true }],
      [() => commandApi.notesUpdate('n1', { title: undefined, body: 'b' }), 'notes_update', { id: 'n1', body: 'b' }],
      [() => commandApi.clipList(), 'clip_list', {}],
      [() => commandApi.clipSearch('q', 50, 'image'), 'clip_search', { query: 'q', limit: 50, kind: 'image' }],
      [() => commandApi.clipSetPaused(true), 'clip_set_paused', { paused: true }],
      [() => commandApi.clipClear(true), 'clip_clear', { keepPinned: true }],
      [() => commandApi.aiSetRing(null), 'ai_set_ring', { choice: null }],
      [() => commandApi.aiUsage(), 'ai_usage_get', undefined],
      [() => commandApi.autostartSet(false), 'app_autostart_set', { enabled: false }],
      [() => commandApi.focusStats(), 'diag_focus_stats', undefined],
      [() => commandApi.syncDisconnect(true), 'sync_disconnect', { deleteCloud: true }],
      [() => commandApi.clipboardWrite('BL1-X'), 'clipboard_write', { text: 'BL1-X' }],
      [() => commandApi.clipboardWrite('BL1-X', true), 'clipboard_write', { text: 'BL1-X', secret: true }],
      [() => commandApi.runtimesUpgrade('node', 'a', 'b'), 'runtimes_upgrade', { lang: 'node', from: 'a', to: 'b' }],
      [() => commandApi.sysmonSetTray({ cpu: true, ram: false, disk: true }), 'sysmon_set_tray',
        { shown: { cpu: true, ram: false, disk: true } }],
    ];
    for (const [call, cmd, args] of cases) {
      bridge.calls.length = 0;
      await call().catch(() => {});
      expect(bridge.calls, cmd).toEqual([args === undefined ? { cmd } : { cmd, args }]);
    }
  });

  it('has one method for each command the pages call, each a different command', async () => {
    const bridge = installFakeBridge();
    const methods = Object.values(commandApi) as Array<(...args: unknown[]) => Promise<unknown>>;
    for (const method of methods) await method('x', 'y', 'z').catch(() => {});
    const names = bridge.calls.map((c) => c.cmd);
    // Which commands there are is held against the core's registry by app/tests/contract_test.cpp.
    expect(names).toHaveLength(methods.length);
    expect(new Set(names).size).toBe(names.length);
    for (const absent of ['app_get_language', 'app_set_language', 'sync_check_code']) {
      expect(names).not.toContain(absent);
    }
  });
});

describe('events', () => {
  beforeEach(() => {
    resetEvents();
    installEventReceiver();
  });

  it('hands a window://shown that nobody heard to the first listener, once', () => {
    const bridge = installFakeBridge();
    bridge.emit('window://shown', { sentAtMs: 1, shownAtMs: 2, tab: null });
    bridge.emit('notes://changed', null);
    const first: unknown[] = [];
    const second: unknown[] = [];
    listen('window://shown', (p) => first.push(p));
    listen('window://shown', (p) => second.push(p));
    const changed: unknown[] = [];
    listen('notes://changed', (p) => changed.push(p));
    expect(first).toEqual([{ sentAtMs: 1, shownAtMs: 2, tab: null }]);
    expect(second).toEqual([]);
    expect(changed).toEqual([]);
  });

  it('tells the core the events it listens for before listen returns, and again when the last listener of one stops', () => {
    const bridge = installFakeBridge();
    installEventReceiver();
    const heard: unknown[] = [];
    expect(bridge.listening(), 'with the receiver in place').toEqual(['window://shown']);
    const stopFirst = listen('notes://changed', (p) => heard.push(p));
    // Sent by the core the moment the page's listen call has returned: the core already knows.
    bridge.emit('notes://changed', 1);
    expect(heard).toEqual([1]);
    const stopSecond = listen('notes://changed', () => {});
    const stopShown = listen('window://shown', () => {});
    listen('sync://status', () => {});
    expect(bridge.listening()).toEqual(['window://shown', 'notes://changed', 'sync://status']);
    stopFirst();
    expect(bridge.listening(), 'another listener is left').toContain('notes://changed');
    stopSecond();
    stopShown();
    // A shown event nobody hears is kept for the listener to come, so the core keeps sending it.
    expect(bridge.listening()).toEqual(['window://shown', 'sync://status']);
    bridge.emit('notes://changed', 2);
    expect(heard).toEqual([1]);
  });

  it('keeps delivering to the other listeners when one throws, and stops after unsubscribe', () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const stopBad = listen('sync://status', () => {
      throw new Error('boom');
    });
    const stop = listen('sync://status', (p) => seen.push(p));
    const quiet = console.error;
    console.error = () => {};
    bridge.emit('sync://status', { state: 'idle' });
    console.error = quiet;
    stop();
    stopBad();
    bridge.emit('sync://status', { state: 'error' });
    expect(seen).toEqual([{ state: 'idle' }]);
  });
});
