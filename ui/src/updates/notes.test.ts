import { describe, expect, it } from 'vitest';
import type { UpdateStatus } from '../lib/bridge';
import { ownNotes, progressText, sectionOf, shownVersion, updateNotes } from './notes';

const CHANGELOG = [
  '# Changelog',
  '',
  'What changed in each release.',
  '',
  '## 0.9.0-beta — 2026-10-01',
  '- beta item',
  '## v0.9.0 — 2026-10-20',
  '### New',
  '- nine',
  '',
  '## 0.8.1 — 2026-09-02',
  '### Fixed',
  '- eight one',
  '## 0.8.0 — 2026-08-01',
  '## 0.7.0',
  '- seven, at the end',
].join('\n');

describe('sectionOf', () => {
  it.each<[string, string | null]>([
    ['0.9.0', '### New\n- nine'],
    ['0.8.1', '### Fixed\n- eight one'],
    ['0.7.0', '- seven, at the end'],
    // A heading with nothing under it is no section.
    ['0.8.0', null],
    ['0.9.0-beta', '- beta item'],
    // Neither a longer version nor a prefix of one matches.
    ['0.9', null],
    ['0.8.1.1', null],
    ['', null],
  ])('finds %s', (version, section) => {
    expect(sectionOf(CHANGELOG, version)).toBe(section);
  });

  it('takes the dots of a version as dots', () => {
    expect(sectionOf('## 0a9b0 — 2026-10-20\n- not this', '0.9.0')).toBeNull();
    expect(sectionOf('## 0.9.0 — 2026-10-20\n- this', '0.9.0')).toBe('- this');
    // A version that would be a pattern finds only its own text.
    expect(sectionOf('## 0.9.0 — x\n- a\n## .* — y\n- b', '.*')).toBe('- b');
  });
});

describe('ownNotes', () => {
  const english = '## 0.9.0 — 2026-10-20\n- English nine\n## 0.8.1 — 2026-09-02\n- English eight one';
  const japanese = '## 0.9.0 — 2026-10-20\n- 日本語 0.9.0\n## 0.7.0 — 2026-06-01\n- 日本語 0.7.0';
  it.each<[string, string, string | null, string | null, string | null]>([
    ['the loaded language has the version', '0.9.0', japanese, english, '- 日本語 0.9.0'],
    ['the loaded language lacks the version', '0.8.1', japanese, english, '- English eight one'],
    ['the language has no changelog', '0.9.0', null, english, '- English nine'],
    ['no changelog has the version', '0.6.0', japanese, english, null],
    ['there is no changelog at all', '0.9.0', null, null, null],
  ])('when %s', (_name, version, loaded, en, notes) => {
    expect(ownNotes(version, loaded, en)).toBe(notes);
  });
});

describe('updateNotes', () => {
  const available = (fields: Partial<Extract<UpdateStatus, { state: 'available' }>>): UpdateStatus => ({
    state: 'available', version: '0.9.1', notes: null, notesVi: null, notesI18n: {}, ...fields,
  });
  it.each<[string, UpdateStatus, string, string | null]>([
    ['vi with only notes', available({ notes: 'general' }), 'vi', 'general'],
    ['vi with its own', available({ notes: 'general', notesVi: 'việt' }), 'vi', 'việt'],
    ['vi with an empty own text', available({ notes: 'general', notesVi: '' }), 'vi', 'general'],
    ['fr with its own', available({ notes: 'general', notesI18n: { fr: 'français', de: 'deutsch' } }), 'fr', 'français'],
    ['fr with an empty own text', available({ notes: 'general', notesI18n: { fr: '' } }), 'fr', 'general'],
    ['es with only notesVi', available({ notesVi: 'việt', notesI18n: { fr: 'français' } }), 'es', 'việt'],
    ['en with empty notes', available({ notes: '', notesVi: 'việt' }), 'en', 'việt'],
    ['en with none', available({ notes: '', notesVi: '' }), 'en', null],
    ['a language named like an object member', available({ notes: 'general' }), 'constructor', 'general'],
    ['a status without notes', { state: 'downloading', version: '0.9.1', downloaded: 1, total: 2 }, 'en', null],
  ])('%s', (_name, status, lang, notes) => {
    expect(updateNotes(status, lang)).toBe(notes);
  });
});

describe('shownVersion and progressText', () => {
  it.each<[UpdateStatus, string | null, string]>([
    [{ state: 'idle' }, null, ''],
    [{ state: 'checking' }, null, ''],
    [{ state: 'upToDate', checkedAt: 1 }, null, ''],
    [{ state: 'available', version: '0.9.1', notes: null, notesVi: null, notesI18n: {} }, '0.9.1', ''],
    [{ state: 'downloading', version: '0.9.1', downloaded: 1, total: 3 }, '0.9.1', ' 33%'],
    [{ state: 'downloading', version: '0.9.1', downloaded: 5, total: 0 }, '0.9.1', ''],
    [{ state: 'downloading', version: '0.9.1', downloaded: 5, total: null }, '0.9.1', ''],
    [{ state: 'installing', version: '0.9.1' }, '0.9.1', ''],
    [{ state: 'error', message: 'no', version: '0.9.1' }, '0.9.1', ''],
    [{ state: 'error', message: 'no', version: null }, null, ''],
  ])('%o', (status, version, progress) => {
    expect(shownVersion(status)).toBe(version);
    expect(progressText(status)).toBe(progress);
  });
});
