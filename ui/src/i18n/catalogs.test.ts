import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { SOURCES, isTestFile } from '../test/sources';
import { LANGUAGES } from './languages';

// Every catalog file as the build bundles it.
const files = import.meta.glob<Record<string, string>>('../../catalogs/*.json', { eager: true, import: 'default' });
const load = (code: string) => files[`../../catalogs/${code}.json`];
const placeholders = (text: string) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort();

const en = load('en');

it('has a catalog file for each UI language and no other', () => {
  const codes = Object.keys(files).map((path) => path.replace(/^.*\/(\w+)\.json$/, '$1')).sort();
  expect(codes).toEqual(LANGUAGES.map((l) => l.code).sort());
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

// Keys that the source builds from a template, so they never appear whole in it.
const DYNAMIC = [
  'editor.bold', 'editor.italic', 'editor.strike', 'editor.code', 'editor.heading', 'editor.bullets',
  'editor.numbers', 'editor.tasks', 'editor.quote', 'editor.codeBlock',
  'rt.issue.not_loaded', 'rt.issue.shadowed', 'rt.issue.other',
  'rt.job.install', 'rt.job.uninstall', 'rt.job.set_default', 'rt.job.install_manager', 'rt.job.upgrade',
  'sync.state.idle', 'sync.state.syncing', 'sync.state.offline', 'sync.state.error', 'sync.state.locked',
  'sync.state.disabled', 'sync.state.keyring',
  'sys.cpu', 'sys.ram', 'sys.disk',
];

// The keys of views that are not built yet: a whole group ("clip.") or single keys. A view that lands takes its
// keys off this list, and must then use every one of them.
const NOT_BUILT_YET = [
  'clip.needAccessibility', 'clip.pasteFailedMac',
  // Texts of the auto-paste settings for a desktop this build does not run on.
  'paste.mac', 'paste.macAllowed', 'paste.macNeeded', 'paste.macAllow', 'paste.macRecheck', 'paste.windows',
  // Texts of the runtimes for a desktop this build does not run on.
  'rt.issue.not_loaded.win', 'rt.fix.titlePath', 'rt.fix.introPath', 'rt.fix.undoPath', 'rt.mise.introWin',
];

// The tray's own texts: the native side builds its table from them (app/src/i18n/tray_keys.json), the pages never
// show them.
const NATIVE = 'tray.';

const covers = (entry: string, key: string) => (entry.endsWith('.') ? key.startsWith(entry) : key === entry);

// What the pages' own scripts (not their tests) say: every string literal, the literal keys handed to `t` (the
// branches of a condition or a fallback included), and the fixed start of every template handed to it.
function readSources() {
  const literals = new Set<string>();
  const keys = new Set<string>();
  const prefixes = new Set<string>();
  const keysIn = (node: ts.Expression): void => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) keys.add(node.text);
    else if (ts.isTemplateExpression(node)) prefixes.add(node.head.text);
    else if (ts.isParenthesizedExpression(node)) keysIn(node.expression);
    else if (ts.isConditionalExpression(node)) [node.whenTrue, node.whenFalse].forEach(keysIn);
    else if (ts.isBinaryExpression(node)) [node.left, node.right].forEach(keysIn);
  };
  const visit = (node: ts.Node): void => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) literals.add(node.text);
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === 't') {
      if (node.arguments.length > 0) keysIn(node.arguments[0]);
    }
    ts.forEachChild(node, visit);
  };
  for (const [path, text] of Object.entries(SOURCES)) {
    if (!isTestFile(path)) visit(ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true));
  }
  return { literals, keys, prefixes };
}

describe('the English keys', () => {
  const { literals, keys, prefixes } = readSources();
  const english = Object.keys(en);

  it('hold every key the source hands to t', () => {
    expect([...keys].filter((key) => !(key in en))).toEqual([]);
    expect(keys).toContain('time.justNow');
  });

  it('are each used, built from a template, or of a view not built yet', () => {
    const unused = english.filter(
      (key) =>
        !literals.has(key) &&
        !DYNAMIC.includes(key) &&
        !key.startsWith(NATIVE) &&
        !NOT_BUILT_YET.some((entry) => covers(entry, key)),
    );
    expect(unused).toEqual([]);
  });

  it('built from a template are English keys that a template in t reaches and that never appear whole', () => {
    for (const key of DYNAMIC) {
      expect(key in en, key).toBe(true);
      expect(literals.has(key), key).toBe(false);
      expect([...prefixes].some((prefix) => prefix !== '' && key.startsWith(prefix)), key).toBe(true);
    }
  });

  it('of views not built yet exist and are not used yet', () => {
    for (const entry of NOT_BUILT_YET) {
      const covered = english.filter((key) => covers(entry, key));
      expect(covered.length, entry).toBeGreaterThan(0);
      expect(covered.filter((key) => literals.has(key) || DYNAMIC.includes(key)), entry).toEqual([]);
    }
  });
});
