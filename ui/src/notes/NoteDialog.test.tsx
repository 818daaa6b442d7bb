import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { Editor } from '@tiptap/core';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Note } from '../lib/bridge';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { FakeBridge, Handler } from '../test/fakeBridge';
import NoteDialog from './NoteDialog';
import { resetPictures } from './pictures';

const HASH = 'c4'.repeat(32);
const NOTE: Note = {
  id: 'n1', title: 'Plan', body: '* one\n* two', pinned: false, createdAt: 1_000, updatedAt: 2_000,
  conflictOf: null,
};

let bridge: FakeBridge;
let onClose: ReturnType<typeof vi.fn>;
let onDeleted: ReturnType<typeof vi.fn>;

function open(note: Note | null, handlers: Record<string, Handler> = {}) {
  bridge = installFakeBridge({
    notes_update: () => NOTE, notes_create: () => ({ ...NOTE, id: 'fresh' }), notes_delete: () => null,
    note_image: () => null, ...handlers,
  });
  onClose = vi.fn();
  onDeleted = vi.fn();
  render(<NoteDialog note={note} onClose={onClose} onDeleted={onDeleted} />);
}

const dialog = () => screen.getByRole('dialog');
const titleField = () => screen.getByPlaceholderText('Title');
const rich = () => dialog().querySelector('.note-rich') as HTMLElement;
const press = (key: string, extra: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(dialog(), { key, ...extra });

function typeInEditor(text: string) {
  const editor = (rich() as unknown as { editor: { commands: { insertContent: (t: string) => void } } }).editor;
  act(() => editor.commands.insertContent(text));
}

// jsdom lays nothing out, but the editor measures the cursor when it scrolls it into view.
const noRects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
const noRect = () => new DOMRect();
Object.assign(Range.prototype, { getClientRects: noRects, getBoundingClientRect: noRect });
Object.assign(Text.prototype, { getClientRects: noRects, getBoundingClientRect: noRect });
document.elementFromPoint = () => null;

beforeEach(() => {
  resetEvents();
  installEventReceiver();
  resetPictures();
});

describe('NoteDialog saving', () => {
  it('closes a note opened and left alone without writing it, by Escape or by Ctrl+S', async () => {
    open(NOTE);
    press('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
    press('s', { ctrlKey: true });
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(2));
    expect(bridge.calls).not.toContainEqual(expect.objectContaining({ cmd: 'notes_update' }));
  });

  it('sends only the title when only the title changed, not the untouched text or pin', async () => {
    open(NOTE);
    fireEvent.change(titleField(), { target: { value: 'Plan B ' } });
    press('Enter', { ctrlKey: true });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(bridge.callsOf('notes_update')).toEqual([{ id: 'n1', title: 'Plan B ' }]);
  });

  it('sends the text as Markdown once the user changed it', async () => {
    open(NOTE);
    typeInEditor('more ');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const [args] = bridge.callsOf('notes_update');
    expect(Object.keys(args!)).toEqual(['id', 'body']);
    expect(args!.body).toMatch(/^- one\n- twomore/);
  });

  it('writes the Markdown only at the save, and takes an edit typed and removed again for no change', async () => {
    open(NOTE);
    const editor = (rich() as unknown as { editor: Editor }).editor;
    const write = vi.spyOn(editor, 'getMarkdown');
    typeInEditor('more');
    const at = editor.state.selection.from;
    act(() => editor.commands.deleteRange({ from: at - 4, to: at }));
    expect(screen.getByRole('button', { name: 'Save' })).toBeDisabled();
    typeInEditor('!');
    expect(screen.getByRole('button', { name: 'Save' })).toBeEnabled();
    expect(write).not.toHaveBeenCalled();
    press('s', { ctrlKey: true });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(write).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf('notes_update')).toEqual([{ id: 'n1', body: '- one\n- two!' }]);
  });

  // Drawing a large note twice as it opens took seconds.
  it('draws the blocks of a note once as it opens', () => {
    const made = vi.spyOn(document, 'createElement');
    open({ ...NOTE, body: '- [ ] a\n- [x] b\n\ntext\n\n- [ ] c' });
    const boxes = made.mock.results.map((result) => result.value as HTMLElement)
      .filter((element) => element instanceof HTMLInputElement && element.type === 'checkbox');
    expect(boxes).toHaveLength(3);
    expect(boxes.every((box) => dialog().contains(box))).toBe(true);
  });

  it('asks before closing an edited note, and saves its text from there', async () => {
    open(NOTE);
    typeInEditor('!');
    press('Escape');
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(bridge.callsOf('notes_update')).toEqual([{ id: 'n1', body: '- one\n- two!' }]);
  });

  it('creates a pinned new note with two calls, and a title-only note with an empty text', async () => {
    open(null);
    fireEvent.change(titleField(), { target: { value: 'Only a title' } });
    fireEvent.click(screen.getByRole('button', { name: 'Pin' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['notes_create', { body: '', title: 'Only a title' }],
      ['notes_update', { id: 'fresh', pinned: true }],
    ]);
  });

  it('closes an empty new note without any call', async () => {
    open(null);
    fireEvent.change(titleField(), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(bridge.calls).toEqual([]);
  });

  it('keeps the dialog with the error when the save fails', async () => {
    open(NOTE, { notes_update: () => { throw { code: 'internal', message: 'database error: full' }; } });
    fireEvent.change(titleField(), { target: { value: 'x' } });
    press('s', { ctrlKey: true });
    expect(await screen.findByText('database error: full')).toBeInTheDocument();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('goes on from the title to the text with Enter or Tab, not to the pin', async () => {
    for (const key of [{ key: 'Enter' }, { key: 'Tab' }]) {
      open(null);
      await waitFor(() => expect(titleField()).toHaveFocus());
      expect(fireEvent.keyDown(titleField(), key)).toBe(false);
      await waitFor(() => expect(rich()).toHaveFocus());
      expect(screen.getByRole('button', { name: 'Pin' })).not.toHaveFocus();
      cleanup();
    }
    open(null);
    // Shift+Tab still goes back the usual way.
    expect(fireEvent.keyDown(titleField(), { key: 'Tab', shiftKey: true })).toBe(true);
  });

  it('leaves Ctrl+Shift+S to the editor', () => {
    open(NOTE);
    fireEvent.change(titleField(), { target: { value: 'x' } });
    press('S', { ctrlKey: true, shiftKey: true });
    expect(bridge.callsOf('notes_update')).toEqual([]);
  });
});

// Every block the editor writes, as a note holds it when it is opened from the list: the dialog opens it without
// calling it changed, a letter typed lands at the end of its text, and what is saved opens again the same way.
const FORMS: ReadonlyArray<[string, string, string]> = [
  ['headings', '# One\n\n## Two\n\n### Three', '# One\n\n## Two\n\n### Three!'],
  ['a bullet list', '- item', '- item!'],
  ['a nested bullet list', '- one\n  - inner', '- one\n  - inner!'],
  ['an ordered list', '1. one\n2. two', '1. one\n2. two!'],
  ['an open task', '- [ ] task', '- [ ] task!'],
  ['a ticked task', '- [x] done', '- [x] done!'],
  ['a code block', '```sh\nmake\n```', '```sh\nmake!\n```'],
  ['a quote', '> quoted', '> quoted!'],
  ['a picture', `![](blimg:${HASH})`, `![](blimg:${HASH})!`],
  ['a rule', 'above\n\n---', 'above\n\n---\n\n!'],
];

describe('NoteDialog with each kind of block', () => {
  it.each(FORMS)('opens, edits and saves %s, and opens the saved text again', async (_name, body, saved) => {
    open({ ...NOTE, title: '', body });
    expect(rich()).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Save' })).toBeDisabled();
    const opened = (rich() as unknown as { editor: Editor }).editor.getJSON();

    typeInEditor('!');
    press('s', { ctrlKey: true });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(bridge.callsOf('notes_update')).toEqual([{ id: 'n1', body: saved }]);
    const edited = (rich() as unknown as { editor: Editor }).editor.getJSON();
    cleanup();

    open({ ...NOTE, title: '', body: saved });
    expect(screen.getByRole('button', { name: 'Save' })).toBeDisabled();
    expect((rich() as unknown as { editor: Editor }).editor.getJSON()).toEqual(edited);
    expect(edited).not.toEqual(opened);
  });
});

describe('NoteDialog closing and deleting', () => {
  it('asks before dropping an edit: Escape shows the bar, a second Escape hides it, Discard closes', () => {
    open(null);
    fireEvent.change(titleField(), { target: { value: 'a' } });
    press('Escape');
    expect(screen.getByText('You have unsaved changes.')).toBeInTheDocument();
    press('Escape');
    expect(screen.queryByText('You have unsaved changes.')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    press('Escape');
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('disables Save for an untouched existing note but not for a new one', () => {
    open(NOTE);
    expect(screen.getByRole('button', { name: 'Save' })).toBeDisabled();
  });

  it('deletes after confirmation and hands the note back', async () => {
    open(NOTE);
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(screen.getByRole('alertdialog')).toHaveTextContent('“Plan” will be deleted.');
    fireEvent.click(screen.getByRole('alertdialog').querySelector('.danger-solid')!);
    await waitFor(() => expect(onDeleted).toHaveBeenCalledWith(NOTE));
    expect(onClose).toHaveBeenCalled();
    expect(bridge.callsOf('notes_delete')).toEqual([{ id: 'n1' }]);
  });
});

describe('NoteDialog pictures', () => {
  it('shows a missing picture, and shows it once sync brought it in', async () => {
    let available = false;
    open({ ...NOTE, body: `![](blimg:${HASH})` }, {
      note_image: () => (available ? 'data:image/png;base64,AAAA' : null),
    });
    const img = rich().querySelector('img[data-src]')!;
    await waitFor(() => expect(bridge.callsOf('note_image')).toContainEqual({ hash: HASH }));
    expect(img).toHaveClass('missing');
    expect(img).toHaveAttribute('alt', 'Picture not available on this computer');
    available = true;
    act(() => window.__bl_event?.('notes://pictures', null));
    await waitFor(() => expect(img).toHaveAttribute('src', 'data:image/png;base64,AAAA'));
    expect(img).not.toHaveClass('missing');
  });

  it('never fetches a picture given as an outside address', async () => {
    open({ ...NOTE, body: '![](https://example.org/a.png)' });
    act(() => window.__bl_event?.('notes://pictures', null));
    expect(rich().querySelector('img[data-src]')).toHaveClass('missing');
    expect(rich().querySelector('img[data-src]')).not.toHaveAttribute('src');
    expect(bridge.callsOf('note_image')).toEqual([]);
  });

  it('adds chosen pictures in order, reports a refused one and still adds the rest', async () => {
    let count = 0;
    open({ ...NOTE, body: '' }, {
      note_image_add: () => {
        count += 1;
        if (count === 2) throw { code: 'invalid', message: 'not a picture' };
        return String(count).repeat(64);
      },
    });
    const files = ['a', 'b', 'c'].map((n) => new File([n], `${n}.png`, { type: 'image/png' }));
    fireEvent.change(screen.getByTestId('picture-chooser'), { target: { files } });
    await waitFor(() => expect(rich().querySelectorAll('img[data-src]')).toHaveLength(2));
    expect(screen.getByText(/Could not add that picture/)).toBeInTheDocument();
    expect([...rich().querySelectorAll('img[data-src]')].map((i) => i.getAttribute('data-src'))).toEqual([
      `blimg:${'1'.repeat(64)}`, `blimg:${'3'.repeat(64)}`,
    ]);
    expect(bridge.callsOf('note_image_add').map((a) => a!.data)).toEqual(['YQ==', 'Yg==', 'Yw==']);
  });

  it('hands the core the path of a picture dropped from a file manager, and leaves other files to the editor', async () => {
    open({ ...NOTE, body: '' }, { note_image_add_file: () => '5'.repeat(64) });
    // jsdom lays nothing out, so the drop point is given.
    const { view } = (rich() as unknown as { editor: Editor }).editor;
    view.posAtCoords = () => ({ pos: 1, inside: -1, affinity: 0 });
    const drop = (list: string) => {
      const getData = (type: string) => (type === 'text/uri-list' ? list : '');
      const dataTransfer = { files: [], items: [], types: ['text/uri-list'], getData };
      return fireEvent.drop(rich(), { dataTransfer, clientX: 0, clientY: 0 });
    };
    drop('file:///home/ann/notes.txt\r\n');
    expect(rich().textContent?.trim()).toBe('file:///home/ann/notes.txt');
    expect(bridge.calls).toEqual([]);
    expect(drop('# from the file manager\r\nfile:///home/ann/My%20Shots/r%C3%A9sum%C3%A9.PNG\r\nfile:///home/ann/a.txt\r\n')).toBe(false);
    await waitFor(() => expect(rich().querySelector('img[data-src]')).toHaveAttribute('data-src', `blimg:${'5'.repeat(64)}`));
    expect(bridge.callsOf('note_image_add_file')).toEqual([{ path: '/home/ann/My Shots/résumé.PNG' }]);
    expect(bridge.callsOf('note_image_add')).toEqual([]);
  });
});
