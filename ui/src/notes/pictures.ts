import Image from '@tiptap/extension-image';
import { commandApi } from '../lib/bridge';
import { t } from '../i18n';

const REFERENCE = 'blimg:';

// The pictures of the page, shared by every editor it opens: a picture fetched once shows at once in any later
// dialog, and a picture that is not on this computer yet is asked for again when sync brings pictures in.
const cache = new Map<string, string>();
const missing = new Set<HTMLImageElement>();

function markMissing(img: HTMLImageElement): void {
  img.removeAttribute('src');
  img.alt = t('notes.imageMissing');
  img.classList.add('missing');
}

function markShown(img: HTMLImageElement, dataUrl: string): void {
  img.src = dataUrl;
  img.alt = '';
  img.classList.remove('missing');
}

// Only our own picture references are ever loaded: an outside address or an embedded data URL in a note would
// otherwise let a synced note reach out to the network or carry unprocessed bytes, so such a picture stays missing.
export function showPicture(img: HTMLImageElement): void {
  const source = img.dataset.src ?? '';
  const hash = source.startsWith(REFERENCE) ? source.slice(REFERENCE.length) : null;
  const cached = hash === null ? undefined : cache.get(hash);
  if (cached !== undefined) {
    missing.delete(img);
    markShown(img, cached);
    return;
  }
  markMissing(img);
  if (hash === null) return;
  missing.add(img);
  commandApi.noteImage(hash).then(
    (dataUrl) => {
      if (dataUrl === null || img.dataset.src !== source) return;
      cache.set(hash, dataUrl);
      missing.delete(img);
      markShown(img, dataUrl);
    },
    () => {},
  );
}

export function retryMissingPictures(): void {
  for (const img of [...missing]) {
    if (img.isConnected) showPicture(img);
    else missing.delete(img);
  }
}

export function pictureSource(hash: string): string {
  return `${REFERENCE}${hash}`;
}

// For tests: start from an empty page.
export function resetPictures(): void {
  cache.clear();
  missing.clear();
}

// The image node of the notes: drawn by `showPicture`. A picture added in the editor is written as a bare
// reference with no alternative text, which is the form the list's preview and the picture clean-up recognise.
// A picture read from a note keeps the text it was read from (its alternative text and title included), and
// writes that back.
export const NotePicture = Image.extend({
  addAttributes() {
    return { ...this.parent?.(), markdown: { default: null, rendered: false } };
  },
  parseMarkdown(token, helpers) {
    const node = this.parent!(token, helpers);
    return Array.isArray(node) || !node ? node : { ...node, attrs: { ...node.attrs, markdown: token.raw } };
  },
  renderMarkdown: (node) => node.attrs?.markdown ?? `![](${String(node.attrs?.src ?? '')})`,

  addNodeView() {
    return ({ node }) => {
      let current = node;
      const img = document.createElement('img');
      img.draggable = false;
      img.dataset.src = String(node.attrs.src ?? '');
      showPicture(img);
      return {
        dom: img,
        update: (next) => {
          if (next.type !== current.type) return false;
          const source = String(next.attrs.src ?? '');
          current = next;
          if (source !== img.dataset.src) {
            img.dataset.src = source;
            showPicture(img);
          }
          return true;
        },
        destroy: () => {
          missing.delete(img);
        },
      };
    };
  },
}).configure({ inline: true });
