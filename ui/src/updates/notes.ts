import type { UpdateStatus } from '../lib/bridge';

// Where a release's section starts: "## 0.9.0 — 2026-10-20", the version perhaps written "v0.9.0".
const HEADING = '## ';

// The version is compared as text, character by character: it comes with an update from the network, so it is
// never made into a pattern.
function headsSection(line: string, version: string): boolean {
  if (!line.startsWith(HEADING)) return false;
  let rest = line.slice(HEADING.length);
  if (rest.startsWith('v')) rest = rest.slice(1);
  if (!rest.startsWith(version)) return false;
  const after = rest.slice(version.length);
  return after === '' || /^\s/.test(after);
}

// The lines under the heading of `version`, up to the next release's heading; null when there is no such
// heading or nothing under it.
export function sectionOf(changelog: string, version: string): string | null {
  if (version === '') return null;
  const lines = changelog.split('\n');
  const start = lines.findIndex((line) => headsSection(line, version));
  if (start < 0) return null;
  const rest = lines.slice(start + 1);
  const end = rest.findIndex((line) => line.startsWith(HEADING));
  const section = (end < 0 ? rest : rest.slice(0, end)).join('\n').trim();
  return section === '' ? null : section;
}

// The notes of this program's own version in the UI language, else in English. `loaded` is the changelog of the
// current language as the language runtime has it, `english` the English one.
export function ownNotes(version: string, loaded: string | null, english: string | null): string | null {
  return (loaded !== null ? sectionOf(loaded, version) : null) ?? (english !== null ? sectionOf(english, version) : null);
}

const given = (text: unknown): string | null => (typeof text === 'string' && text !== '' ? text : null);

// The notes an update came with, for the UI language: Vietnamese has a text of its own; the others may have one in
// "notesI18n"; the rest read the general notes, then the Vietnamese ones.
export function updateNotes(status: UpdateStatus, lang: string): string | null {
  if (status.state !== 'available') return null;
  if (lang === 'vi') return given(status.notesVi) ?? given(status.notes);
  return given(Object.hasOwn(status.notesI18n, lang) ? status.notesI18n[lang] : null) ?? given(status.notes) ?? given(status.notesVi);
}

// The version a status is about, when it is about one.
export function shownVersion(status: UpdateStatus): string | null {
  switch (status.state) {
    case 'available':
    case 'downloading':
    case 'installing':
    case 'error':
      return status.version;
    default:
      return null;
  }
}

// " 42%" while the size is known, else nothing.
export function progressText(status: UpdateStatus): string {
  if (status.state !== 'downloading' || status.total === null || status.total === 0) return '';
  return ` ${Math.round((status.downloaded * 100) / status.total)}%`;
}
