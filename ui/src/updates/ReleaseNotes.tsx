import type { ReactNode } from 'react';

type Block =
  | { kind: 'heading'; text: string }
  | { kind: 'paragraph'; text: string }
  | { kind: 'list'; items: string[] };

// Headings, bulleted lists and paragraphs, one line each. A blank line between items keeps them in one list.
export function blocksOf(markdown: string): Block[] {
  const blocks: Block[] = [];
  let list: string[] | null = null;
  for (const raw of markdown.split('\n')) {
    const line = raw.trimEnd();
    if (line.startsWith('### ')) {
      list = null;
      blocks.push({ kind: 'heading', text: line.slice(4) });
    } else if (line.startsWith('- ')) {
      if (list === null) {
        list = [];
        blocks.push({ kind: 'list', items: list });
      }
      list.push(line.slice(2));
    } else if (line.trim() !== '') {
      list = null;
      blocks.push({ kind: 'paragraph', text: line });
    }
  }
  return blocks;
}

const LINK = /\[([^\]]*)\]\([^)]*\)/g;
const CODE = /`([^`]+)`/g;

// A link keeps only its words; a backquoted run becomes code. Everything is a text node, so a note that holds
// markup shows it as it is written.
function inline(text: string): ReactNode[] {
  const plain = text.replace(LINK, '$1');
  const out: ReactNode[] = [];
  let at = 0;
  for (const match of plain.matchAll(CODE)) {
    if (match.index > at) out.push(plain.slice(at, match.index));
    out.push(<code key={match.index}>{match[1]}</code>);
    at = match.index + match[0].length;
  }
  if (at < plain.length) out.push(plain.slice(at));
  return out;
}

// Release notes, from the program's own changelogs or from an update's manifest.
export function ReleaseNotes({ markdown }: { markdown: string }) {
  return (
    <div className="release-notes">
      {blocksOf(markdown).map((block, index) => {
        switch (block.kind) {
          case 'heading':
            return <h4 key={index}>{block.text}</h4>;
          case 'paragraph':
            return <p key={index}>{inline(block.text)}</p>;
          default:
            return (
              <ul key={index}>
                {block.items.map((item, n) => (
                  <li key={n}>{inline(item)}</li>
                ))}
              </ul>
            );
        }
      })}
    </div>
  );
}
