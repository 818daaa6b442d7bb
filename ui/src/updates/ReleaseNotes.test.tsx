import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ReleaseNotes } from './ReleaseNotes';

// The rendered block as a short outline: each element with its text, code spans marked with backquotes.
function outline(markdown: string): string[] {
  const { container } = render(<ReleaseNotes markdown={markdown} />);
  const root = container.querySelector('.release-notes')!;
  const text = (node: Element): string =>
    [...node.childNodes]
      .map((child) => (child instanceof Element ? (child.tagName === 'CODE' ? `\`${child.textContent}\`` : '?') : child.textContent))
      .join('');
  return [...root.children].map((block) =>
    block.tagName === 'UL' ? `ul: ${[...block.children].map(text).join(' | ')}` : `${block.tagName.toLowerCase()}: ${text(block)}`,
  );
}

describe('ReleaseNotes', () => {
  it.each<[string, string, string[]]>([
    ['items apart by blank lines make one list', '### New\n- one\n\n- two   \n\n- three', ['h4: New', 'ul: one | two | three']],
    ['a heading or a paragraph closes the list', '- a\n### Fixed\n- b\nplain line\n- c', ['ul: a', 'h4: Fixed', 'ul: b', 'p: plain line', 'ul: c']],
    ['a link keeps only its words', '- Get it from [the download page](https://example.com/get) now', ['ul: Get it from the download page now']],
    ['backquotes make a code span', '- Run `brimlatch --background` or ``', ['ul: Run `brimlatch --background` or ``']],
    ['markup shows as text', '- <b>x</b>\n<img src=x onerror=alert(1)>', ['ul: <b>x</b>', 'p: <img src=x onerror=alert(1)>']],
    ['a heading is plain text', '### `New` [x](y)', ['h4: `New` [x](y)']],
  ])('%s', (_name, markdown, expected) => {
    expect(outline(markdown)).toEqual(expected);
  });

  it('makes no element of markup in the notes', () => {
    const { container } = render(<ReleaseNotes markdown={'- <b>x</b> [<img src=x onerror=alert(1)>](javascript:alert(1))'} />);
    expect(container.querySelector('b, img, a')).toBeNull();
    expect(container.querySelector('li')).toHaveTextContent('<b>x</b> <img src=x onerror=alert(1)>');
  });
});
