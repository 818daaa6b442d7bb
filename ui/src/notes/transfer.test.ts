import { describe, expect, it } from 'vitest';
import { pasteChoice, pictureFiles } from './transfer';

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
