import { afterEach, beforeEach } from 'vitest';
import { Editor } from '@tiptap/core';
import { installFakeBridge } from './fakeBridge';
import { noteExtensions } from '../notes/extensions';
import { resetPictures } from '../notes/pictures';

// Note editors opened on Markdown for the cases of one test file, over a bridge that knows no pictures. Each is
// destroyed after its case, or earlier by closeAll.
export function noteEditors() {
  let editors: Editor[] = [];
  const closeAll = () => {
    editors.forEach((e) => e.destroy());
    editors = [];
  };
  beforeEach(() => {
    installFakeBridge({ note_image: () => null });
    resetPictures();
  });
  afterEach(closeAll);
  const open = (markdown: string) => {
    const editor = new Editor({
      element: document.createElement('div'),
      extensions: noteExtensions(''),
      content: markdown,
      contentType: 'markdown',
    });
    editors.push(editor);
    return editor;
  };
  return { open, closeAll };
}
