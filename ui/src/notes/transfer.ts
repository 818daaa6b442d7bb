// The picture files a paste or a drop carries. Some sources list a picture only as an item of kind "file", so
// those are asked for when the file list holds none.
export function pictureFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  const files = Array.from(data.files ?? []).filter((file) => file.type.startsWith('image/'));
  if (files.length > 0) return files;
  return Array.from(data.items ?? [])
    .filter((item) => item.kind === 'file' && item.type.startsWith('image/'))
    .map((item) => item.getAsFile())
    .filter((file): file is File => file !== null);
}

const PICTURE_NAME = /\.(?:png|jpe?g|gif|webp|bmp|tiff?)$/i;

// The local picture files a drop from a file manager names in its URI list, which is all it offers the page: the
// page cannot read them, so the core is handed their paths. Other files and remote addresses are left to the
// editor, as before.
export function droppedPicturePaths(data: DataTransfer | null): string[] {
  if (!data) return [];
  return data.getData('text/uri-list').split(/\r?\n/).flatMap((line) => {
    if (line.trim() === '' || line.startsWith('#')) return [];
    try {
      const url = new URL(line.trim());
      if (url.protocol !== 'file:' || (url.host !== '' && url.host !== 'localhost')) return [];
      const path = decodeURIComponent(url.pathname);
      return PICTURE_NAME.test(path) ? [path] : [];
    } catch {
      return [];
    }
  });
}

// The file's bytes as standard base64, which is what the picture store reads.
export function fileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('the file could not be read'));
    reader.readAsDataURL(file);
  });
}

export type PasteChoice = 'editor' | 'files' | 'system';

// Text wins over pictures, so copying from a web page pastes its words. A paste that carries no data type at all
// is how WebKit hands over a picture copied in another program, which only the system clipboard can give us.
export function pasteChoice(data: DataTransfer | null): PasteChoice {
  if (!data) return 'editor';
  if (data.getData('text/plain').trim() !== '') return 'editor';
  if (pictureFiles(data).length > 0) return 'files';
  if (Array.from(data.types ?? []).length === 0) return 'system';
  return 'editor';
}
