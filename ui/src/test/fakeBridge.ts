import { vi } from 'vitest';
import type { Reply } from '../lib/bridge/transport';

// A stand-in for the framework's "bl" message handler. Each command answers from `handlers`: a returned value is
// the command's result, a thrown value its error; a command without a handler gets the dispatcher's rejection.
// Like the framework, it answers with the JSON text of the reply, takes "window:listen" itself (not counted among
// the calls) and, once the page has named the events it listens for, emits only those.
export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeBridge {
  calls: Array<{ cmd: string; args?: Record<string, unknown> }>;
  callsOf(cmd: string): Array<Record<string, unknown> | undefined>;
  emit(name: string, payload: unknown): void;
  // The events the page last said it listens for; null until it says.
  listening(): string[] | null;
}

export function installFakeBridge(handlers: Record<string, Handler> = {}, label = 'main'): FakeBridge {
  const calls: FakeBridge['calls'] = [];
  let listening: string[] | null = null;
  const answer = async (message: { cmd: string; args?: Record<string, unknown> }): Promise<Reply> => {
    const handler = handlers[message.cmd];
    if (!handler) return { ok: false, error: `Command ${message.cmd} not found` };
    try {
      return { ok: true, value: (await handler(message.args)) ?? null };
    } catch (error) {
      return { ok: false, error };
    }
  };
  const postMessage = vi.fn(async (raw: unknown): Promise<string> => {
    const message = raw as { cmd: string; args?: Record<string, unknown> };
    if (message.cmd === 'window:listen') {
      listening = [...(message.args?.events as string[])];
      return JSON.stringify({ ok: true, value: null });
    }
    calls.push(message);
    return JSON.stringify(await answer(message));
  });
  window.webkit = { messageHandlers: { bl: { postMessage } } };
  window.__bl_label = label;
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (name, payload) => {
      if (listening === null || listening.includes(name)) window.__bl_event?.(name, payload);
    },
    listening: () => listening,
  };
}
