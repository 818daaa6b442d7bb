import en from '../../catalogs/en.json';
import vi from '../../catalogs/vi.json';

export type Catalog = Readonly<Record<string, string>>;

export const BUILT_IN: Readonly<Record<string, Catalog>> = { en, vi };

// Each of these becomes a script chunk of its own, fetched the first time its language is chosen.
export const CATALOG_CHUNKS: Readonly<Record<string, () => Promise<{ default: Catalog }>>> = {
  zh: () => import('../../catalogs/zh.json'),
  ja: () => import('../../catalogs/ja.json'),
  hi: () => import('../../catalogs/hi.json'),
  es: () => import('../../catalogs/es.json'),
  fr: () => import('../../catalogs/fr.json'),
  ar: () => import('../../catalogs/ar.json'),
  bn: () => import('../../catalogs/bn.json'),
  ru: () => import('../../catalogs/ru.json'),
  pt: () => import('../../catalogs/pt.json'),
  id: () => import('../../catalogs/id.json'),
};

// Release notes, one Markdown file per language. English and Vietnamese ride in the main script; the others are
// chunks fetched together with their catalog. A language without a file has no notes.
const notesPath = (code: string) => `../../release-notes/${code}.md`;

const builtInNotes = import.meta.glob<string>(['../../release-notes/en.md', '../../release-notes/vi.md'], {
  eager: true,
  query: '?raw',
  import: 'default',
});

const notesChunks = import.meta.glob<string>(
  ['../../release-notes/*.md', '!../../release-notes/en.md', '!../../release-notes/vi.md'],
  { query: '?raw', import: 'default' },
);

export function builtInReleaseNotes(code: string): string | null {
  return builtInNotes[notesPath(code)] ?? null;
}

export function loadReleaseNotes(code: string): Promise<string | null> {
  const load = notesChunks[notesPath(code)];
  return load ? load() : Promise.resolve(null);
}
