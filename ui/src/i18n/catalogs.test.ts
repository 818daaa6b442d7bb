import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { LANGUAGES } from './languages';

// Read straight from the files, so the check covers exactly what the build bundles.
const dir = join(__dirname, '../../catalogs');
const load = (code: string): Record<string, string> => JSON.parse(readFileSync(join(dir, `${code}.json`), 'utf8'));
const placeholders = (text: string) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort();

const en = load('en');

it('has a catalog file for each UI language and no other', () => {
  const files = readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => f.replace(/\.json$/, '')).sort();
  expect(files).toEqual(LANGUAGES.map((l) => l.code).sort());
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
