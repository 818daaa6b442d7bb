// The one place where the page speaks to the core. The framework registers a script message handler named "bl"
// that answers every message with the JSON text of {ok: true, value} or {ok: false, error}; this module turns that
// answer into a promise that resolves with the value or rejects with the error as it came (a CmdError object or a
// plain text).

export type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

interface MessageHandler {
  postMessage(message: unknown): Promise<string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { bl?: MessageHandler } };
    __bl_label?: string;
    __bl_event?: (name: string, payload: unknown) => void;
  }
}

export type Args = Record<string, unknown>;

// Drops the keys whose value is undefined, so the core reads those optional arguments as absent.
function definedOnly(args: Args): Args {
  const out: Args = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

export async function invoke<T>(cmd: string, args?: Args): Promise<T> {
  const handler = window.webkit?.messageHandlers?.bl;
  if (!handler) throw 'the page is not running inside Brimlatch';
  const message = args === undefined ? { cmd } : { cmd, args: definedOnly(args) };
  const reply = JSON.parse(await handler.postMessage(message)) as Reply | null;
  if (reply && reply.ok === true) return reply.value as T;
  throw reply ? reply.error : 'no reply from the core';
}

// The label of the window this page runs in. The framework sets it before any page script runs; a page opened
// elsewhere (a browser, a test) counts as the main window.
export function windowLabel(): string {
  return typeof window.__bl_label === 'string' ? window.__bl_label : 'main';
}

// The window's own calls belong to the framework, not to the command dispatcher; they travel over the same
// handler under names in the "window:" namespace, which no command name can take.
export function windowCall<T>(name: 'hide' | 'has_focus' | 'listen', args?: Args): Promise<T> {
  return invoke<T>(`window:${name}`, args);
}
