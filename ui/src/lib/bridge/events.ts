// Events from the core. The framework delivers each event by calling the global function `__bl_event` with the
// event name and its payload as arguments (never as script text), queuing what it sends before the page has
// loaded. This module owns that function and hands each delivery to the listeners of its name.
//
// The boot step renders the views only after the language runtime has started, so a "window://shown" can arrive
// while nobody listens yet. The last such payload is kept and handed to the first listener that arrives, so a
// window shown at start-up still reacts to it.
//
// The core sends a page only the events it listens for: a page woken for an event nobody hears costs the web
// process a message and a collection. The names go to the core whenever the set changes, posted before `listen`
// returns, so whatever the page asks of the core afterwards reaches it after the names; "window://shown" is always
// among them, as it is kept for a listener to come.

import { windowCall } from './transport';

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

function tellCore(): void {
  const names = [SHOWN, ...[...listeners].filter(([name, set]) => name !== SHOWN && set.size > 0).map(([name]) => name)];
  // A page outside the program has no core to tell.
  windowCall('listen', { events: names }).catch(() => {});
}

export function listen(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(listener);
  if (set.size === 1 && name !== SHOWN) tellCore();
  if (name === SHOWN && unheardShown) {
    const { payload } = unheardShown;
    unheardShown = null;
    listener(payload);
  }
  return () => {
    if (set.delete(listener) && set.size === 0 && name !== SHOWN) tellCore();
  };
}

export function installEventReceiver(): void {
  window.__bl_event = deliver;
  tellCore();
}

// For tests: forget every listener and any kept payload.
export function resetEvents(): void {
  listeners.clear();
  unheardShown = null;
}
