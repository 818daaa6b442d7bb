import { it } from 'vitest';
import { HtmlRenderer, Parser } from 'commonmark';
import { readFileSync } from 'node:fs';
import { noteEditors } from '../test/noteEditors';
const { open } = noteEditors();
const render = (m: string) => new HtmlRenderer().render(new Parser().parse(m));
it('probe', () => {
  for (const md of JSON.parse(readFileSync('/tmp/nt/cases.json', 'utf8')) as string[]) {
    const e = open(md);
    e.commands.insertContentAt(e.state.doc.content.size, { type: 'paragraph', content: [{ type: 'text', text: 'Edited' }] });
    const saved = e.getMarkdown().trimEnd();
    console.log('IN   ', JSON.stringify(md)); console.log('SAVED', JSON.stringify(saved));
    console.log('R-IN ', JSON.stringify(render(md + '\n\nEdited'))); console.log('R-SV ', JSON.stringify(render(saved)));
    console.log('JSON ', JSON.stringify(open(md).getJSON()));
  }
});
