import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import type { ClipEntry } from '../lib/bridge';
import { EntryContent, EntryIcon } from './Entry';
import { fileIcon, sizeText, textIcon } from './entries';

const entry = (extra: Partial<ClipEntry>): ClipEntry => ({
  id: 1, kind: 'text', preview: '', chars: 0, pinned: false, sourceApp: null, firstCopiedAt: 0, lastCopiedAt: 0,
  copyCount: 1, byteSize: 0, width: null, height: null, thumb: null, order: 0, ...extra,
});

// What the core sends for a text: its first 400 characters as the preview and the full count.
const textEntry = (text: string) => {
  const points = Array.from(text);
  return entry({ preview: points.slice(0, 400).join(''), chars: points.length });
};

const shown = (e: ClipEntry, compact: boolean) => {
  const { container, unmount } = render(<EntryContent entry={e} compact={compact} />);
  const lines = [...container.querySelectorAll('.clip-file')].map((line) => [
    line.querySelector('.clip-file-name')?.textContent, line.querySelector('.clip-file-folder')?.textContent ?? null,
    line.getAttribute('title'),
  ]);
  const out = { text: container.textContent ?? '', lines, more: container.querySelector('.clip-more')?.textContent };
  unmount();
  return out;
};

const SIX = ['/home/ana/a.png', '/home/ana/b.tar.gz', '/srv/c.mkv', '/etc/hosts', '/top.txt', '/home/ana/Projects/'];

describe('entry content', () => {
  it('cuts texts by characters, never inside one, and marks only a text that goes on', () => {
    const long = 'x'.repeat(1000);
    const emoji = `${'a'.repeat(159)}😀${'b'.repeat(300)}`;
    // 500 emoji: the preview holds 400 of them, 800 UTF-16 units, and the text still goes on.
    const allEmoji = '🙂'.repeat(500);
    const cases: Array<[string, ClipEntry, boolean, string]> = [
      ['1,000 characters in the tab', textEntry(long), false, `${'x'.repeat(400)}…`],
      ['1,000 characters in the popup', textEntry(long), true, `${'x'.repeat(160)}…`],
      ['an emoji as the 160th character, popup', textEntry(emoji), true, `${'a'.repeat(159)}😀…`],
      ['an emoji as the 160th character, tab', textEntry(emoji), false, `${Array.from(emoji).slice(0, 400).join('')}…`],
      ['500 emoji, tab', textEntry(allEmoji), false, `${'🙂'.repeat(400)}…`],
      ['400 emoji, tab', textEntry('🙂'.repeat(400)), false, '🙂'.repeat(400)],
      ['white space made one space, popup', textEntry('  git\n\tpush   --tags \n'), true, 'git push --tags'],
      ['kept as it stands, tab', textEntry('  git\n\tpush'), false, '  git\n\tpush'],
      ['exactly 160 characters, popup', textEntry('y'.repeat(160)), true, 'y'.repeat(160)],
      ['a right-to-left override shown, popup', textEntry('invoice\u202efdp.exe'), true, 'invoice⟨U+202E⟩fdp.exe'],
      ['isolates shown, tab', textEntry('a\u2067b\u2069'), false, 'a⟨U+2067⟩b⟨U+2069⟩'],
    ];
    for (const [name, e, compact, text] of cases) expect(shown(e, compact).text, name).toBe(text);
  });

  it('shows four file lines in the tab and one in the popup, with the rest counted', () => {
    const files = entry({ kind: 'files', preview: `${SIX.join('\n')}\n` });
    expect(shown(files, false)).toEqual({
      text: expect.stringContaining('+2 more'),
      lines: [
        ['a.png', '/home/ana', SIX[0]], ['b.tar.gz', '/home/ana', SIX[1]], ['c.mkv', '/srv', SIX[2]],
        ['hosts', '/etc', SIX[3]],
      ],
      more: '+2 more',
    });
    expect(shown(files, true)).toEqual({
      text: expect.stringContaining('+5 more'), lines: [['a.png', null, SIX[0]]], more: '+5 more',
    });
  });

  it('tells a picture by its size, with a question mark for an unknown side', () => {
    const cases: Array<[Partial<ClipEntry>, string]> = [
      [{ width: 1920, height: 1080, byteSize: 1023 }, 'Image 1920×1080 · 1023 B'],
      [{ width: 16, height: null, byteSize: 1024 }, 'Image 16×? · 1 KB'],
      [{ width: 800, height: 600, byteSize: 1024 * 1024 - 1 }, 'Image 800×600 · 1024 KB'],
      [{ width: 800, height: 600, byteSize: 1024 * 1024 * 2.25 }, 'Image 800×600 · 2.3 MB'],
    ];
    for (const [extra, text] of cases) expect(shown(entry({ kind: 'image', ...extra }), true).text).toBe(text);
    expect(sizeText(0)).toBe('0 B');
  });

  it('keeps a picture\'s width before its height in Arabic: the two sides are set apart as one value', async () => {
    await applyLanguage('ar', 'ar');
    try {
      expect(shown(entry({ kind: 'image', width: 240, height: 160, byteSize: 2048 }), true).text)
        .toBe('صورة \u2068240×160\u2069 · 2 KB');
    } finally {
      await applyLanguage('en', 'en');
    }
  });
});

describe('entry icon', () => {
  const iconOf = (e: ClipEntry) => {
    const { container, unmount } = render(<EntryIcon entry={e} />);
    const span = container.querySelector('.clip-icon')!;
    const out = [span.className, span.querySelector('img')?.getAttribute('src') ?? span.innerHTML];
    unmount();
    return out;
  };

  it('gives a pinned entry the star and a picture its thumbnail', () => {
    const thumb = '/clip-thumb/1/00112233aabbccdd';
    expect(iconOf(entry({ pinned: true, kind: 'image', thumb }))).toEqual(['clip-icon pinned', thumb]);
    expect(iconOf(entry({ pinned: true, kind: 'text' }))[0]).toBe('clip-icon pinned');
    expect(iconOf(entry({ kind: 'image', thumb }))).toEqual(['clip-icon', thumb]);
  });

  it('fetches a thumbnail by its address once near the view, in the box its picture takes', () => {
    const cases: Array<[number | null, number | null, string | null, string | null]> = [
      [1920, 1080, '120', '68'], [300, 600, '60', '120'], [40, 20, '40', '20'], [null, 80, null, null],
    ];
    for (const [width, height, boxWidth, boxHeight] of cases) {
      const { container, unmount } = render(
        <EntryContent entry={entry({ kind: 'image', width, height, thumb: '/clip-thumb/1/00112233aabbccdd' })} compact={false} />,
      );
      const img = container.querySelector('img.thumb')!;
      expect(img.getAttribute('src')).toBe('/clip-thumb/1/00112233aabbccdd');
      expect(img.getAttribute('loading')).toBe('lazy');
      expect([img.getAttribute('width'), img.getAttribute('height')], `${width}×${height}`).toEqual([boxWidth, boxHeight]);
      unmount();
    }
  });

  it('reads a text as a web address, a command or plain text', () => {
    const cases: Array<[string, string]> = [
      ['  https://example.org/a?b=1  ', 'link'],
      ['http://x', 'link'],
      ['https://example.org and more', 'text'],
      ['ftp://example.org', 'text'],
      ['git push origin main', 'terminal'],
      ['  $ ls -la', 'terminal'],
      ['python3 -m http.server', 'terminal'],
      ['git push\ngit pull', 'text'],
      ['gitk', 'text'],
      ['Git status', 'text'],
    ];
    for (const [text, icon] of cases) expect(textIcon(text), text).toBe(icon);
  });

  it('reads a path by the part after its last dot', () => {
    const cases: Array<[string, string]> = [
      ['/a/b.PNG', 'photo'], ['/a/b.svg', 'photo'], ['/a/b.tar.gz', 'archive'], ['/a/b.7z', 'archive'],
      ['/a/b.webm', 'film'], ['/a/b.pdf', 'doc'], ['/a/.bashrc', 'doc'], ['/a/b', 'folder'], ['/a/b/', 'folder'],
      ['/a.d/b', 'folder'],
    ];
    for (const [path, icon] of cases) expect(fileIcon(path), path).toBe(icon);
  });
});
