import { describe, expect, it } from 'vitest';
import { LANGUAGES } from '../i18n';
import { sectionOf } from './notes';

// Every changelog as the build bundles it.
const files = import.meta.glob<string>('../../release-notes/*.md', { eager: true, query: '?raw', import: 'default' });
const changelog = (code: string) => files[`../../release-notes/${code}.md`];

const ALL = [
  '0.9.0', '0.8.1', '0.8.0', '0.7.1', '0.7.0', '0.6.3', '0.6.2', '0.6.1', '0.6.0', '0.5.0', '0.4.0', '0.3.1', '0.3.0',
  '0.2.2', '0.2.1', '0.2.0',
];
const LATER_IN_ENGLISH = ['0.6.2', '0.6.3', '0.7.1', '0.8.0', '0.8.1'];
const versionsOf = (code: string) =>
  code === 'en' || code === 'vi' ? ALL : ALL.filter((version) => !LATER_IN_ENGLISH.includes(version));

// The words of the three groups; the others use their own, the same in every section.
const GROUPS: Readonly<Record<string, readonly string[]>> = {
  en: ['New', 'Improved', 'Fixed'],
  vi: ['Mới', 'Cải thiện', 'Sửa lỗi'],
};

const HEADING = /^## (\d+\.\d+\.\d+) — (\d{4}-\d{2}-\d{2})$/;

interface Section { version: string; date: string; lines: string[] }

function sectionsOf(text: string): { head: string[]; sections: Section[] } {
  const head: string[] = [];
  const sections: Section[] = [];
  for (const line of text.split('\n')) {
    const heading = HEADING.exec(line);
    if (heading) sections.push({ version: heading[1], date: heading[2], lines: [] });
    else if (line.startsWith('## ')) throw new Error(`a release heading out of form: ${line}`);
    else if (sections.length > 0) sections[sections.length - 1].lines.push(line);
    else head.push(line);
  }
  return { head, sections };
}

it('has a changelog for each UI language and no other', () => {
  const codes = Object.keys(files).map((path) => path.replace(/^.*\/(\w+)\.md$/, '$1')).sort();
  expect(codes).toEqual(LANGUAGES.map((l) => l.code).sort());
});

describe.each(LANGUAGES.map((l) => l.code))('the changelog in %s', (code) => {
  const text = changelog(code);
  const { head, sections } = sectionsOf(text);
  const english = sectionsOf(changelog('en')).sections;

  it('opens with a title and an introduction', () => {
    const lines = head.filter((line) => line.trim() !== '');
    expect(lines).toHaveLength(2);
    expect(lines[0]).toMatch(/^# \S/);
    expect(lines[1]).not.toMatch(/^[#-]/);
  });

  it('holds exactly its versions, newest first, on the dates of the English one', () => {
    expect(sections.map((s) => s.version)).toEqual(versionsOf(code));
    const dates = sections.map((s) => s.date);
    expect([...dates].sort().reverse()).toEqual(dates);
    for (const section of sections) {
      expect(section.date, section.version).toBe(english.find((e) => e.version === section.version)?.date);
    }
  });

  it('gives each release one to three groups of items, each group once, with the same three words', () => {
    const words = new Set<string>();
    for (const { version, lines } of sections) {
      const groups: string[] = [];
      for (const line of lines.filter((l) => l.trim() !== '')) {
        if (line.startsWith('### ')) groups.push(line.slice(4));
        else {
          expect(line, version).toMatch(/^- \S/);
          expect(groups.length, `${version}: an item before any group`).toBeGreaterThan(0);
        }
      }
      expect(groups.length, version).toBeGreaterThanOrEqual(1);
      expect(groups.length, version).toBeLessThanOrEqual(3);
      expect(new Set(groups).size, version).toBe(groups.length);
      // No group heading directly followed by another or by the end: a group is never empty.
      const kept = lines.filter((l) => l.trim() !== '');
      kept.forEach((line, i) => {
        if (line.startsWith('### ')) expect(kept[i + 1] ?? '', `${version} ${line}`).toMatch(/^- /);
      });
      groups.forEach((g) => words.add(g));
    }
    if (GROUPS[code]) expect([...words].every((w) => GROUPS[code].includes(w))).toBe(true);
    expect(words.size).toBeLessThanOrEqual(3);
  });

  it('gives the section lookup every version it holds', () => {
    for (const version of versionsOf(code)) expect(sectionOf(text, version), version).toMatch(/^### /);
  });
});

it.each(LANGUAGES.filter((l) => l.code !== 'en').map((l) => l.code))(
  'the changelog in %s is written in its own language, not copied from the English one',
  (code) => {
    const englishItems = new Set(changelog('en').split('\n').filter((line) => line.startsWith('- ')));
    expect(changelog(code).split('\n').filter((line) => englishItems.has(line))).toEqual([]);
  },
);
