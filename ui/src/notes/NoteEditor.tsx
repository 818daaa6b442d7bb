import { useEffect, useRef } from 'react';
import type { Editor } from '@tiptap/core';
import type { Node as Doc } from '@tiptap/pm/model';
import { Selection, TextSelection } from '@tiptap/pm/state';
import { EditorContent, useEditor } from '@tiptap/react';
import { commandApi } from '../lib/bridge';
import { useI18n } from '../i18n';
import { noteExtensions } from './extensions';
import { NoteToolbar } from './NoteToolbar';
import { pictureSource } from './pictures';
import { droppedPicturePaths, fileBase64, pasteChoice, pictureFiles } from './transfer';

export interface NoteEditorProps {
  markdown: string;
  onChange: (doc: Doc) => void;
  onReady: (editor: Editor) => void;
  onError: (message: string) => void;
  autofocus: boolean;
}

// A file the page holds, a path on disk that the core reads, or the system clipboard.
type PictureSource = File | { path: string } | 'system';

// The editor keeps an empty paragraph after a text that ends in a list, heading, quote or code block, and adds it
// with the first transaction of any kind. In WebKit a focus command focuses the page at once, and the focus
// transaction that this sets off would add that paragraph under the command's own transaction, which is then
// refused as mismatched. Adding it before the editor is handed out leaves no command anything to trip on; it
// carries nothing, so it is neither a change nor a step to undo.
function settle(editor: Editor): void {
  editor.view.dispatch(editor.state.tr.setMeta('preventUpdate', true).setMeta('addToHistory', false));
}

export function NoteEditor({ markdown, onChange, onReady, onError, autofocus }: NoteEditorProps) {
  const { t } = useI18n();
  const editorRef = useRef<Editor | null>(null);
  const callbacks = useRef({ onChange, onError });
  callbacks.current = { onChange, onError };

  // Each picture waits for the one before, so several pictures land in the order they were given; one that fails
  // is reported and the rest still go in.
  const insertPictures = useRef(async (sources: PictureSource[], at?: number) => {
    let position = at;
    for (const source of sources) {
      try {
        const hash = source === 'system'
          ? await commandApi.noteImagePaste()
          : source instanceof File
            ? await commandApi.noteImageAdd(await fileBase64(source))
            : await commandApi.noteImageAddFile(source.path);
        const editor = editorRef.current;
        if (hash === null || !editor || editor.isDestroyed) continue;
        const node = { type: 'image', attrs: { src: pictureSource(hash) } };
        if (position === undefined) editor.chain().focus().insertContent(node).run();
        else editor.chain().focus().insertContentAt(position, node).run();
        position = undefined;
      } catch {
        callbacks.current.onError(t('notes.imageFailed'));
      }
    }
  }).current;

  const editor = useEditor({
    extensions: noteExtensions(t('notes.bodyPlaceholder')),
    content: markdown,
    contentType: 'markdown',
    immediatelyRender: true,
    editorProps: {
      attributes: { class: 'note-rich', spellcheck: 'false' },
      handlePaste: (_view, event) => {
        const choice = pasteChoice(event.clipboardData);
        if (choice === 'editor') return false;
        event.preventDefault();
        void insertPictures(choice === 'files' ? pictureFiles(event.clipboardData) : ['system']);
        return true;
      },
      handleDrop: (view, event) => {
        const files: PictureSource[] = pictureFiles(event.dataTransfer);
        if (files.length === 0) files.push(...droppedPicturePaths(event.dataTransfer).map((path) => ({ path })));
        if (files.length === 0) return false;
        event.preventDefault();
        const at = view.posAtCoords({ left: event.clientX, top: event.clientY })?.pos;
        void insertPictures(files, at);
        return true;
      },
    },
    // The view is made with the editor's node views, none of them React's. The React binding sets them again once
    // it is mounted, and a new set of node views makes the view draw the whole document a second time: seconds in
    // a large note.
    onBeforeCreate: ({ editor: e }) => {
      e.createNodeViews = () => undefined;
    },
    onUpdate: ({ editor: e }) => callbacks.current.onChange(e.state.doc),
  });

  useEffect(() => {
    editorRef.current = editor;
    if (!editor) return;
    // The end of the text as written, not the empty paragraph the editor keeps after a closing list; after a
    // closing rule, where no text can go, that paragraph is the end.
    const atEnd = Selection.atEnd(editor.state.doc);
    const textEnd = atEnd instanceof TextSelection ? atEnd.from : 'end';
    settle(editor);
    onReady(editor);
    // Focusing here rather than through the editor's own option ties the focus to this editor's life: the option
    // focuses on a timer that may fire after the dialog was closed.
    if (autofocus) editor.commands.focus(textEnd, { scrollIntoView: false });
    // The editor is made once per dialog; telling the dialog again on each render would only repeat itself.
  }, [editor]);

  return (
    <div className="note-editor">
      <NoteToolbar editor={editor} onPictures={(files) => void insertPictures(files)} />
      <EditorContent editor={editor} className="note-editor-body" />
    </div>
  );
}
