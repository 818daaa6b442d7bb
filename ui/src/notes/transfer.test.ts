import { describe, expect, it } from 'vitest';
import { droppedPicturePaths, pasteChoice, pictureFiles } from './transfer';

const png = new File(['p'], 'a.png', { type: 'image/png' });
const pdf = new File(['d'], 'a.pdf', { type: 'application/pdf' });

// Just the parts of a DataTransfer that the editor reads.
function transfer({ text = '', files = [] as File[], items = [] as File[], types = [] as string[] }) {
  return {
    getData: (type: string) => (type === 'text/plain' ? text : ''),
    files,
    items: items.map((file) => ({ kind: 'file', type: file.type, getAsFile: () => file })),
    types,
  } as unknown as DataTransfer;
}

describe('pasteChoice', () => {
  it.each([
    ['text wins over pictures', transfer({ text: 'hello', files: [png], types: ['text/plain', 'Files'] }), 'editor'],
    ['blank text with a picture file', transfer({ text: ' \n', files: [png], types: ['Files'] }), 'files'],
    ['a picture given only as an item', transfer({ items: [png], types: ['Files'] }), 'files'],
    ['no data type at all asks the system clipboard', transfer({}), 'system'],
    ['HTML without text is the editor\'s', transfer({ types: ['text/html'] }), 'editor'],
    ['a file that is no picture', transfer({ files: [pdf], types: ['Files'] }), 'editor'],
  ])('%s', (_name, data, choice) => {
    expect(pasteChoice(data)).toBe(choice);
  });

  it('takes only picture files, and items only when the file list holds none', () => {
    expect(pictureFiles(transfer({ files: [pdf, png], items: [png, png] }))).toEqual([png]);
    expect(pictureFiles(transfer({ files: [pdf], items: [pdf, png] }))).toEqual([png]);
    expect(pictureFiles(null)).toEqual([]);
  });
});

describe('droppedPicturePaths', () => {
  const list = (uris: string) => ({ getData: (type: string) => (type === 'text/uri-list' ? uris : '') }) as unknown as DataTransfer;
  it.each([
    ['a local picture, its name decoded', 'file:///tmp/a%20b.jpeg\r\n', ['/tmp/a b.jpeg']],
    ['comments, other files and remote addresses are left out', '#c\r\nfile:///tmp/a.pdf\r\nhttps://x.org/a.png\r\nfile://other/a.png\r\nfile://localhost/tmp/b.gif', ['/tmp/b.gif']],
    ['no list', '', []],
  ])('%s', (_name, uris, paths) => {
    expect(droppedPicturePaths(list(uris))).toEqual(paths);
  });
});
