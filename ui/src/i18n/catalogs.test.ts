import { expect, it } from 'vitest';
import { LANGUAGES } from './languages';

// Every catalog file as the build bundles it.
const files = import.meta.glob<Record<string, string>>('../../catalogs/*.json', { eager: true, import: 'default' });
const load = (code: string) => files[`../../catalogs/${code}.json`];
const placeholders = (text: string) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort();

const en = load('en');

it('has a catalog file for each UI language and no other', () => {
  const codes = Object.keys(files).map((path) => path.replace(/^.*\/(\w+)\.json$/, '$1')).sort();
  expect(codes).toEqual(LANGUAGES.map((l) => l.code).sort());
  expect(Object.keys(en)).toHaveLength(414);
});

it.each(LANGUAGES.map((l) => l.code))('catalog %s has the English keys and placeholders', (code) => {
  const catalog = load(code);
  expect(Object.keys(catalog).sort()).toEqual(Object.keys(en).sort());
  for (const [key, text] of Object.entries(en)) {
    expect(typeof catalog[key], `${code} ${key}`).toBe('string');
    expect(catalog[key].trim(), `${code} ${key}`).not.toBe('');
    expect(placeholders(catalog[key]), `${code} ${key}`).toEqual(placeholders(text));
  }
});
