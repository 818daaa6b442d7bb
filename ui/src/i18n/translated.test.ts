import { expect, it } from 'vitest';
import { LANGUAGES } from './languages';

const files = import.meta.glob<Record<string, string>>('../../catalogs/*.json', { eager: true, import: 'default' });
const load = (code: string) => files[`../../catalogs/${code}.json`];
const en = load('en');

// Texts that any language may leave as English writes them: abbreviations, unit symbols, key names and the
// product name.
const EVERYWHERE = new Set([
  'tab.ai',
  'update.current',
  'notes.newHint',
  'rec.minutes',
  'rec.hours',
  'ports.pid',
  'ports.what.pid',
  'ai.duration.min',
  'ai.duration.hm',
  'ai.duration.dh',
  'sys.cpu',
  'sys.ram',
  'rt.pick.lts',
]);

// Words that the language itself spells the same as English.
const SAME_WORD: Readonly<Record<string, readonly string[]>> = {
  es: ['sync.state.error'],
  fr: [
    'tab.notes',
    'tab.ports',
    'settings.version',
    'settings.session',
    'clip.kind.image',
    'clip.image',
    'ports.port',
    'hk.notes',
    'hk.ports',
    'rt.project.version',
  ],
  pt: ['sync.status', 'sync.state.offline', 'rt.fix.backup'],
  id: ['settings.data', 'ports.port', 'sys.disk'],
};

it.each(LANGUAGES.filter((l) => l.code !== 'en').map((l) => l.code))('catalog %s translates every text', (code) => {
  const catalog = load(code);
  const allowed = new Set([...EVERYWHERE, ...(SAME_WORD[code] ?? [])]);
  const untranslated = Object.keys(en).filter((key) => !allowed.has(key) && catalog[key] === en[key]);
  expect(untranslated).toEqual([]);
});

it('allows only texts that are still equal to English', () => {
  for (const [code, keys] of Object.entries(SAME_WORD)) {
    for (const key of keys) expect(load(code)[key], `${code} ${key}`).toBe(en[key]);
  }
});
