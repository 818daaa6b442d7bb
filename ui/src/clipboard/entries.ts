import type { IconName } from '../frame/Icon';
import type { ClipEntry, ClipStatus } from '../lib/bridge';

// The core counts a text's characters as SQLite's length() does, by code points. The pages count and cut the same
// way, so a cut never splits a character in two (an emoji is two UTF-16 units) and the "…" of a long text appears
// exactly when the core says the text goes on.
export const codePoints = (text: string): string[] => Array.from(text);

export const POPUP_CUT = 160;

// One line for the popup: white space runs made one space, trimmed, cut to 160 characters.
export function compactText(preview: string): string {
  const points = codePoints(preview.replace(/\s+/g, ' ').trim());
  return points.length > POPUP_CUT ? `${points.slice(0, POPUP_CUT).join('')}…` : points.join('');
}

// The tab's block: the preview (the core's first 400 characters) as it is, marked when the text goes on.
export function fullText(entry: Pick<ClipEntry, 'preview' | 'chars'>): string {
  return entry.chars > codePoints(entry.preview).length ? `${entry.preview}…` : entry.preview;
}

const COMMAND_PREFIXES = [
  '$ ', 'sudo ', 'ssh ', 'git ', 'docker ', 'kubectl ', 'npm ', 'npx ', 'pnpm ', 'yarn ', 'cargo ', 'python ',
  'python3 ', 'pip ', 'make ', 'curl ', 'wget ', 'apt ', 'systemctl ', 'cd ', 'ls ',
];

const WEB_ADDRESS = /^https?:\/\/\S+$/;

export function textIcon(text: string): IconName {
  const trimmed = text.trim();
  if (WEB_ADDRESS.test(trimmed)) return 'link';
  if (!trimmed.includes('\n') && COMMAND_PREFIXES.some((prefix) => trimmed.startsWith(prefix))) return 'terminal';
  return 'text';
}

const EXTENSION_ICONS: Readonly<Record<string, IconName>> = {
  png: 'photo', jpg: 'photo', jpeg: 'photo', gif: 'photo', webp: 'photo', svg: 'photo',
  zip: 'archive', gz: 'archive', tar: 'archive', rar: 'archive', '7z': 'archive',
  mp4: 'film', mov: 'film', mkv: 'film', webm: 'film',
};

// The last non-empty part of a path after "/".
export function baseName(path: string): string {
  const parts = path.split('/').filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

// Everything before the last "/", or "/" when that is nothing.
export function folderOf(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut > 0 ? path.slice(0, cut) : '/';
}

export function fileIcon(path: string): IconName {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'folder';
  return EXTENSION_ICONS[name.slice(dot + 1).toLowerCase()] ?? 'doc';
}

export const fileLines = (preview: string): string[] => preview.split('\n').filter((line) => line !== '');

// The tab shows a thumbnail at most this many pixels a side, and never larger than the picture.
export const THUMB_SIDE = 120;

// The box a picture's thumbnail takes in the tab, known before the thumbnail arrives so the row keeps its height.
export function thumbBox(width: number | null, height: number | null): { width: number; height: number } | undefined {
  if (!width || !height) return undefined;
  const scale = Math.min(1, THUMB_SIDE / width, THUMB_SIDE / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// The notice of a last copy that was too large to keep.
export const tooLargeKey = (kind: NonNullable<ClipStatus['tooLarge']>) =>
  kind === 'image' ? 'clip.tooLarge.image' : 'clip.tooLarge.text';
