import { useRef } from 'react';
import type { Editor } from '@tiptap/core';
import { useEditorState } from '@tiptap/react';
import { useI18n } from '../i18n';
import { Icon } from '../frame/Icon';
import type { IconName } from '../frame/Icon';

interface Tool {
  key: string;
  face: string | { icon: IconName };
  shortcut: string;
  active: (editor: Editor) => boolean;
  run: (editor: Editor) => void;
}

const GROUPS: ReadonlyArray<ReadonlyArray<Tool>> = [
  [
    { key: 'bold', face: 'B', shortcut: 'Ctrl+B', active: (e) => e.isActive('bold'),
      run: (e) => e.chain().focus().toggleBold().run() },
    { key: 'italic', face: 'I', shortcut: 'Ctrl+I', active: (e) => e.isActive('italic'),
      run: (e) => e.chain().focus().toggleItalic().run() },
    { key: 'strike', face: 'S', shortcut: 'Ctrl+Shift+S', active: (e) => e.isActive('strike'),
      run: (e) => e.chain().focus().toggleStrike().run() },
    { key: 'code', face: { icon: 'code' }, shortcut: 'Ctrl+E', active: (e) => e.isActive('code'),
      run: (e) => e.chain().focus().toggleCode().run() },
  ],
  [
    { key: 'heading', face: 'H', shortcut: 'Ctrl+Alt+2', active: (e) => e.isActive('heading'),
      run: (e) => e.chain().focus().toggleHeading({ level: 2 }).run() },
    { key: 'bullets', face: { icon: 'listBullet' }, shortcut: 'Ctrl+Shift+8', active: (e) => e.isActive('bulletList'),
      run: (e) => e.chain().focus().toggleBulletList().run() },
    { key: 'numbers', face: { icon: 'listNumber' }, shortcut: 'Ctrl+Shift+7',
      active: (e) => e.isActive('orderedList'), run: (e) => e.chain().focus().toggleOrderedList().run() },
    { key: 'tasks', face: { icon: 'checklist' }, shortcut: 'Ctrl+Shift+9', active: (e) => e.isActive('taskList'),
      run: (e) => e.chain().focus().toggleTaskList().run() },
  ],
  [
    { key: 'quote', face: { icon: 'quote' }, shortcut: 'Ctrl+Shift+B', active: (e) => e.isActive('blockquote'),
      run: (e) => e.chain().focus().toggleBlockquote().run() },
    { key: 'codeBlock', face: { icon: 'codeBlock' }, shortcut: 'Ctrl+Alt+C', active: (e) => e.isActive('codeBlock'),
      run: (e) => e.chain().focus().toggleCodeBlock().run() },
  ],
];

export const PICTURE_TYPES = 'image/png,image/jpeg,image/gif,image/webp';

export function NoteToolbar({ editor, onPictures }: { editor: Editor | null; onPictures: (files: File[]) => void }) {
  const { t } = useI18n();
  const chooser = useRef<HTMLInputElement>(null);
  const active = useEditorState({
    editor,
    selector: ({ editor: e }) => (e ? GROUPS.flat().map((tool) => tool.active(e)) : []),
  });
  let index = 0;

  // Buttons keep the editor's selection: a mouse-down that moved the focus would apply the mark elsewhere.
  const keepFocus = (event: React.MouseEvent) => event.preventDefault();

  return (
    <div className="note-toolbar" role="toolbar">
      {GROUPS.map((group, g) => (
        <span className="tool-group" key={g}>
          {g > 0 && <span className="tool-sep" aria-hidden="true" />}
          {group.map((tool) => {
            const on = active?.[index++] ?? false;
            const label = `${t(`editor.${tool.key}`)} (${tool.shortcut})`;
            return (
              <button
                key={tool.key}
                type="button"
                className={`tool ${tool.key}${on ? ' on' : ''}`}
                title={label}
                aria-label={label}
                aria-pressed={on}
                onMouseDown={keepFocus}
                onClick={() => editor && tool.run(editor)}
              >
                {typeof tool.face === 'string' ? tool.face : <Icon name={tool.face.icon} />}
              </button>
            );
          })}
        </span>
      ))}
      <span className="tool-sep" aria-hidden="true" />
      <button
        type="button"
        className="tool image"
        title={t('editor.image')}
        aria-label={t('editor.image')}
        onMouseDown={keepFocus}
        onClick={() => chooser.current?.click()}
      >
        <Icon name="photo" />
      </button>
      <input
        ref={chooser}
        type="file"
        hidden
        multiple
        accept={PICTURE_TYPES}
        data-testid="picture-chooser"
        onChange={(event) => {
          const files = Array.from(event.target.files ?? []);
          event.target.value = '';
          if (files.length > 0) onPictures(files);
        }}
      />
    </div>
  );
}
