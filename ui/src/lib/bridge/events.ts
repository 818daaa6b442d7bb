// Events from the core. The framework delivers each event by calling the global function `__bl_event` with the
// event name and its payload as arguments (never as script text), queuing what it sends before the page has
// loaded. This module owns that function and hands each delivery to the listeners of its name.
//
// The boot step renders the views only after the language runtime has started, so a "window://shown" can arrive
// while nobody listens yet. The last such payload is kept and handed to the first listener that arrives, so a
// window shown at start-up still reacts to it.

export type Listener = (payload: unknown) => void;

const SHOWN = 'window://shown';

const listeners = new Map<string, Set<Listener>>();
let unheardShown: { payload: unknown } | null = null;

export function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set || set.size === 0) {
    if (name === SHOWN) unheardShown = { payload };
    return;
  }
  for (const listener of [...set]) {
    try {
      listener(payload);
    } catch (err) {
      console.error(`listener of ${name} failed`, err);
    }
  }
}

export function listen(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(listener);
  if (name === SHOWN && unheardShown) {
    const { payload } = unheardShown;
    unheardShown = null;
    listener(payload);
  }
  return () => {
    set.delete(listener);
  };
}

export function installEventReceiver(): void {
  window.__bl_event = deliver;
}

// For tests: forget every listener and any kept payload.
export function resetEvents(): void {
  listeners.clear();
  unheardShown = null;
}
