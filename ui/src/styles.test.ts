import { describe, expect, it } from 'vitest';

// Every page's stylesheet ends up in the one bundle, so a rule that does not start at its page's root reaches every
// other page: a clipboard rule for ".recording" once laid out the hotkey row of the settings tab. Only the theme
// styles the whole document.
const ROOTS: Record<string, readonly string[]> = {
  'ai/ai.css': ['.ai-tab'],
  'clipboard/clipboard.css': ['.popup.clip', '.clipboard', ':is(.popup.clip, .clipboard)'],
  'clipboard/paste.css': ['.paste-settings'],
  'frame/usageGauge.css': ['.usage-gauge'],
  'notes/notes.css': ['.notes-tab'],
  'quicknote/quicknote.css': ['.quicknote'],
  'ports/ports.css': ['.ports-tab'],
  'runtimes/runtimes.css': ['.rt-tab'],
  'settings/settings.css': ['.settings-tab'],
  'sync/sync.css': ['.sync-footer', '.sync-panel'],
  'system/system.css': ['.system-tab'],
  'updates/updates.css': ['.update-banner', '.update-settings', ':is(.update-banner, .update-settings)'],
  'welcome/welcome.css': ['.welcome-screen'],
};
const GLOBAL = new Set(['frame/theme.css']);

// Every stylesheet of the pages as text, by its path from the src folder.
const STYLESHEETS: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(
    import.meta.glob<string>('/src/**/*.css', { query: '?raw', import: 'default', eager: true }),
  ).map(([path, text]) => [path.slice('/src/'.length), text]),
);

// The selectors of every style rule, inside media queries too; the steps of keyframes are not selectors.
function selectors(css: string): string[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const found: string[] = [];
  const walk = (from: number, to: number) => {
    let i = from;
    while (i < to) {
      const open = text.indexOf('{', i);
      if (open < 0 || open >= to) return;
      const prelude = text.slice(i, open).replace(/^[\s;}]+/, '').trim();
      let depth = 1;
      let close = open + 1;
      for (; depth > 0; close++) {
        if (text[close] === '{') depth++;
        else if (text[close] === '}') depth--;
      }
      if (prelude.startsWith('@media') || prelude.startsWith('@supports')) walk(open + 1, close - 1);
      else if (!prelude.startsWith('@')) found.push(...splitList(prelude));
      i = close;
    }
  };
  walk(0, text.length);
  return found;
}

function splitList(prelude: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let current = '';
  for (const ch of prelude) {
    if (ch === '(') depth++;
    if (ch === ')') depth--;
    if (ch === ',' && depth === 0) {
      parts.push(current.trim());
      current = '';
    } else current += ch;
  }
  parts.push(current.trim());
  return parts;
}

const startsAt = (selector: string, root: string) =>
  selector.startsWith(root) && !/[\w-]/.test(selector.charAt(root.length));

describe('page stylesheets', () => {
  it('know the root of every page stylesheet', () => {
    const pages = Object.keys(STYLESHEETS).filter((file) => !GLOBAL.has(file)).sort();
    expect(pages).toEqual(Object.keys(ROOTS).sort());
  });

  it.each(Object.entries(ROOTS))('%s styles only inside its page', (file, roots) => {
    const stray = selectors(STYLESHEETS[file] ?? '').filter(
      (selector) => !roots.some((root) => startsAt(selector, root)),
    );
    expect(stray).toEqual([]);
  });
});
