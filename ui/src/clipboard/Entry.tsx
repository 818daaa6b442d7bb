import { Icon } from '../frame/Icon';
import { useI18n } from '../i18n';
import { showControls } from '../lib/bidi';
import type { ClipEntry } from '../lib/bridge';
import { baseName, compactText, fileIcon, fileLines, folderOf, fullText, sizeText, textIcon, thumbBox } from './entries';

const FULL_FILE_LINES = 4;

// A thumbnail is fetched by its address once its row comes near the view, and decoded off the page's thread, so a
// long history neither waits for every picture nor stalls while one is drawn.
function Thumb({ entry, box }: { entry: ClipEntry; box?: boolean }) {
  const size = box ? thumbBox(entry.width, entry.height) : undefined;
  return <img className="thumb" src={entry.thumb ?? undefined} alt="" loading="lazy" decoding="async" {...size} />;
}

export function EntryIcon({ entry }: { entry: ClipEntry }) {
  // A pinned picture keeps its thumbnail, with the star on it.
  if (entry.pinned && entry.kind === 'image' && entry.thumb) {
    return (
      <span className="clip-icon pinned">
        <Thumb entry={entry} />
        <Icon name="starFill" size={10} className="clip-pin-badge" />
      </span>
    );
  }
  if (entry.pinned) {
    return <span className="clip-icon pinned"><Icon name="starFill" /></span>;
  }
  if (entry.kind === 'image') {
    return (
      <span className="clip-icon">
        {entry.thumb ? <Thumb entry={entry} /> : <Icon name="photo" />}
      </span>
    );
  }
  const name = entry.kind === 'files' ? fileIcon(fileLines(entry.preview)[0] ?? '') : textIcon(entry.preview);
  return <span className="clip-icon"><Icon name={name} /></span>;
}

export function EntryContent({ entry, compact }: { entry: ClipEntry; compact: boolean }) {
  const { t } = useI18n();
  if (entry.kind === 'image') {
    const side = (n: number | null) => (n === null ? '?' : n);
    // Both sides are one value, so a right-to-left text keeps "240×160" in its order and does not read "160×240".
    return (
      <div className="clip-image">
        {!compact && entry.thumb && <Thumb entry={entry} box />}
        <span>{t('clip.image', { size: `${side(entry.width)}×${side(entry.height)}` })}</span>
        <span className="muted"> · <bdi className="ltr">{sizeText(entry.byteSize)}</bdi></span>
      </div>
    );
  }
  if (entry.kind === 'files') {
    const lines = fileLines(entry.preview);
    const shown = lines.slice(0, compact ? 1 : FULL_FILE_LINES);
    const left = lines.length - shown.length;
    return (
      <div className="clip-files">
        {shown.map((path, index) => (
          <div className="clip-file" title={showControls(path)} key={`${index} ${path}`}>
            <Icon name={fileIcon(path)} size={14} />
            <span className="clip-file-name">{showControls(baseName(path))}</span>
            {!compact && <span className="muted clip-file-folder ltr">{showControls(folderOf(path))}</span>}
          </div>
        ))}
        {left > 0 && <div className="muted clip-more">{t('clip.moreFiles', { n: left })}</div>}
      </div>
    );
  }
  return compact ? (
    <div className="clip-text" dir="auto">{showControls(compactText(entry.preview))}</div>
  ) : (
    <pre className="clip-content" dir="auto">{showControls(fullText(entry))}</pre>
  );
}
