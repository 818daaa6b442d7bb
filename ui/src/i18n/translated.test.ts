import { expect, it } from 'vitest';
import { LANGUAGES } from './languages';

const files = import.meta.glob<Record<string, string>>('../../catalogs/*.json', { eager: true, import: 'default' });
const load = (code: string) => files[`../../catalogs/${code}.json`];
const en = load('en');

// Texts that stay as English writes them in every language: abbreviations, key names and the product name.
const EVERYWHERE = new Set(['ports.pid', 'ports.what.pid', 'sys.cpu', 'sys.ram', 'rt.pick.lts', 'notes.newHint', 'update.current']);

// Words that the language itself spells the same as English.
const SAME_WORD: Readonly<Record<string, readonly string[]>> = {};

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
