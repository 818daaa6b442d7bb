import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { SOURCES, isTestFile } from './test/sources';

// The pages' arrows point one way: lib ← i18n ← frame ← the features ← the files beside main.tsx. A file imports
// its own area or a lower one, a feature never imports another feature, only tests import the test kit, and no
// chain of imports leads back to where it started.

type Graph = ReadonlyMap<string, readonly string[]>;

const RANK: Readonly<Record<string, number>> = { lib: 0, i18n: 1, frame: 2 };
const FEATURE_RANK = 3;
const ROOT_RANK = 4;

// "/src/notes/NotesTab.tsx" lies in the area "notes"; a file directly in src lies in the area "".
function areaOf(path: string): string {
  const parts = path.replace(/^\/src\//, '').split('/');
  return parts.length > 1 ? parts[0] : '';
}

function rankOf(area: string): number {
  if (area === '') return ROOT_RANK;
  return RANK[area] ?? FEATURE_RANK;
}

function wrongArrow(from: string, to: string): string | null {
  const [source, target] = [areaOf(from), areaOf(to)];
  if (target === 'test') return isTestFile(from) ? null : 'only tests use the test kit';
  if (source === target || source === 'test') return null;
  if (rankOf(target) > rankOf(source)) return `${source || 'src'} may not import ${target || 'src'}`;
  if (rankOf(target) === FEATURE_RANK && rankOf(source) === FEATURE_RANK) return 'a feature may not import another';
  return null;
}

function badArrows(graph: Graph): string[] {
  const bad: string[] = [];
  for (const [from, targets] of graph) {
    for (const to of targets) {
      const why = wrongArrow(from, to);
      if (why) bad.push(`${from} → ${to}: ${why}`);
    }
  }
  return bad;
}

// Each strongly connected group of more than one file, or a file importing itself, is a cycle (Tarjan's walk).
function cycles(graph: Graph): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const visit = (node: string) => {
    index.set(node, index.size);
    low.set(node, index.get(node)!);
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      if (!index.has(next)) {
        visit(next);
        low.set(node, Math.min(low.get(node)!, low.get(next)!));
      } else if (onStack.has(next)) {
        low.set(node, Math.min(low.get(node)!, index.get(next)!));
      }
    }
    if (low.get(node) !== index.get(node)) return;
    const group: string[] = [];
    let member;
    do {
      member = stack.pop()!;
      onStack.delete(member);
      group.push(member);
    } while (member !== node);
    if (group.length > 1 || (graph.get(node) ?? []).includes(node)) found.push(group.sort());
  };
  for (const node of graph.keys()) if (!index.has(node)) visit(node);
  return found;
}

// The files a script imports, statically, for its types or on demand, resolved as the bundler does: a path from
// "/" starts at the pages' root. Packages and files that are not scripts (styles, catalogs) are no part of the tree.
function importsOf(path: string, text: string): string[] {
  const dir = path.slice(0, path.lastIndexOf('/'));
  const out: string[] = [];
  for (const { fileName } of ts.preProcessFile(text, true, true).importedFiles) {
    if (!fileName.startsWith('.') && !fileName.startsWith('/')) continue;
    const base = new URL(fileName, `file://${dir}/`).pathname;
    const file = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((p) => p in SOURCES);
    if (file) out.push(file);
  }
  return out;
}

const tree: Graph = new Map(Object.entries(SOURCES).map(([path, text]) => [path, importsOf(path, text)]));

describe('the checks', () => {
  const graph = (edges: Record<string, string[]>): Graph => new Map(Object.entries(edges));

  it('name every arrow that points the wrong way', () => {
    const cases: Array<[string, string, boolean]> = [
      ['/src/frame/MainWindow.tsx', '/src/notes/NotesTab.tsx', false],
      ['/src/lib/errorText.ts', '/src/i18n/index.ts', false],
      ['/src/lib/bridge/hooks.ts', '/src/frame/Icon.tsx', false],
      ['/src/i18n/runtime.ts', '/src/frame/tabs.ts', false],
      ['/src/notes/NotesTab.tsx', '/src/ports/rows.ts', false],
      ['/src/notes/NotesTab.tsx', '/src/views.tsx', false],
      ['/src/notes/NotesTab.tsx', '/src/test/fakeBridge.ts', false],
      ['/src/notes/NotesTab.test.tsx', '/src/test/fakeBridge.ts', true],
      ['/src/i18n/runtime.ts', '/src/lib/bridge/index.ts', true],
      ['/src/frame/MainWindow.tsx', '/src/i18n/index.ts', true],
      ['/src/notes/NotesTab.tsx', '/src/frame/Icon.tsx', true],
      ['/src/notes/NotesTab.tsx', '/src/notes/plainText.ts', true],
      ['/src/views.tsx', '/src/notes/NotesTab.tsx', true],
      ['/src/main.tsx', '/src/views.tsx', true],
    ];
    for (const [from, to, allowed] of cases) {
      expect(badArrows(graph({ [from]: [to] })), `${from} → ${to}`).toHaveLength(allowed ? 0 : 1);
    }
  });

  it('resolve each import to the file the bundler takes', () => {
    const cases: Array<[string, string | null]> = [
      ['./NoteDialog', '/src/notes/NoteDialog.tsx'],
      ['../ports/rows', '/src/ports/rows.ts'],
      ['/src/ports/rows', '/src/ports/rows.ts'],
      ['/src/ports/rows.ts', '/src/ports/rows.ts'],
      ['../lib/bridge', '/src/lib/bridge/index.ts'],
      ['/src/lib/bridge', '/src/lib/bridge/index.ts'],
      ['react', null],
      ['./notes.css', null],
      ['/src/notes/no_such', null],
    ];
    for (const [spec, file] of cases) {
      expect(importsOf('/src/notes/NotesTab.tsx', `import x from '${spec}';`), spec).toEqual(file ? [file] : []);
    }
  });

  it('find a cycle of any length and nothing in a tree without one', () => {
    const cases: Array<[Record<string, string[]>, string[][]]> = [
      [{ a: ['a'] }, [['a']]],
      [{ a: ['b'], b: ['a'] }, [['a', 'b']]],
      [{ a: ['b'], b: ['c'], c: ['d'], d: ['b'], e: ['a'] }, [['b', 'c', 'd']]],
      [{ a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, []],
    ];
    for (const [edges, groups] of cases) expect(cycles(graph(edges)), JSON.stringify(edges)).toEqual(groups);
  });
});

describe('the pages', () => {
  it('are all read, with their imports', () => {
    expect(tree.get('/src/main.tsx')).toEqual(expect.arrayContaining(['/src/lib/bridge/index.ts', '/src/views.tsx']));
    expect(tree.get('/src/notes/NotesTab.tsx')).toContain('/src/notes/NoteDialog.tsx');
  });

  it('point their arrows one way', () => {
    expect(badArrows(tree)).toEqual([]);
  });

  it('have no import cycle', () => {
    expect(cycles(tree)).toEqual([]);
  });
});
