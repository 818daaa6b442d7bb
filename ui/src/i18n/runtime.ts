import { useSyncExternalStore } from 'react';
import { invoke, listen } from '../lib/bridge';
import type { LanguageState } from '../lib/bridge';
import { BUILT_IN, CATALOG_CHUNKS, builtInReleaseNotes, loadReleaseNotes } from './catalogs';
import type { Catalog } from './catalogs';
import { isRightToLeft, localeOf } from './languages';

export type Params = Readonly<Record<string, string | number>>;

function startLanguageCode(): string {
  const browser = typeof navigator === 'undefined' ? '' : (navigator.language ?? '');
  return browser.toLowerCase().startsWith('vi') ? 'vi' : 'en';
}

const catalogs = new Map<string, Catalog>(Object.entries(BUILT_IN));
const releaseNotes = new Map<string, string>();
const subscribers = new Set<() => void>();
let current = startLanguageCode();
let preference = 'auto';
// Bumped on every change, so that useSyncExternalStore sees a new snapshot.
let revision = 0;
// Each switch takes a ticket; a slow chunk load that finishes after a later switch must not undo it.
let latestSwitch = 0;

export function currentLanguage(): string {
  return current;
}

export function currentLocale(): string {
  return localeOf(current);
}

// In a right-to-left text every value put into it is set apart (first strong isolate … pop directional isolate),
// so a path, a size, a version or a command keeps its own order: "/usr/bin/node" does not turn into
// "usr/bin/node/", nor "3 KB" into "KB 3".
const ISOLATE_START = '\u2068';
const ISOLATE_END = '\u2069';

export function t(key: string, params?: Params): string {
  let text = catalogs.get(current)?.[key] ?? BUILT_IN.en[key] ?? key;
  if (params) {
    const isolate = isRightToLeft(current);
    for (const [name, value] of Object.entries(params)) {
      const shown = isolate ? `${ISOLATE_START}${String(value)}${ISOLATE_END}` : String(value);
      text = text.split(`{${name}}`).join(shown);
    }
  }
  return text;
}

export function releaseNotesOf(): string | null {
  return builtInReleaseNotes(current) ?? releaseNotes.get(current) ?? null;
}

async function ensureLoaded(code: string): Promise<boolean> {
  if (catalogs.has(code)) return true;
  const loadCatalog = CATALOG_CHUNKS[code];
  if (!loadCatalog) return false;
  const notes = loadReleaseNotes(code).then(
    (text) => {
      if (text !== null) releaseNotes.set(code, text);
    },
    () => {},
  );
  try {
    const [chunk] = await Promise.all([loadCatalog(), notes]);
    catalogs.set(code, chunk.default);
    return true;
  } catch {
    return false;
  }
}

export async function applyLanguage(resolved: string, pref: string): Promise<void> {
  const ticket = ++latestSwitch;
  const loaded = await ensureLoaded(resolved);
  if (ticket !== latestSwitch) return;
  current = loaded ? resolved : 'en';
  preference = pref;
  document.documentElement.lang = localeOf(current);
  document.documentElement.dir = isRightToLeft(current) ? 'rtl' : 'ltr';
  revision += 1;
  for (const notify of [...subscribers]) notify();
}

export async function setLanguage(pref: string): Promise<void> {
  const state = await invoke<LanguageState>('app_set_language', { language: pref });
  await applyLanguage(state.resolved, state.pref);
}

export async function startLanguage(): Promise<void> {
  try {
    const state = await invoke<LanguageState>('app_get_language');
    await applyLanguage(state.resolved, state.pref);
  } catch {
    // The page keeps its start language; the next "ui://language" brings it in line.
  }
  listen('ui://language', (payload) => {
    const state = payload as LanguageState;
    void applyLanguage(state.resolved, state.pref);
  });
}

function subscribe(notify: () => void): () => void {
  subscribers.add(notify);
  return () => {
    subscribers.delete(notify);
  };
}

export function useI18n(): { t: typeof t; lang: string; pref: string } {
  useSyncExternalStore(subscribe, () => revision);
  return { t, lang: current, pref: preference };
}
