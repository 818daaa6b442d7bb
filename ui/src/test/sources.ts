// Every script of the pages as text, by its path from the ui folder ("/src/frame/MainWindow.tsx"), for the tests
// that read the source itself.
export const SOURCES: Readonly<Record<string, string>> = import.meta.glob<string>('/src/**/*.{ts,tsx}', {
  query: '?raw',
  import: 'default',
  eager: true,
});

export const isTestFile = (path: string) => /\.test\.tsx?$/.test(path) || path.startsWith('/src/test/');
