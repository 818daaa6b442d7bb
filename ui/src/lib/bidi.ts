// The bidirectional embedding, override and isolate controls, U+202A-U+202E and U+2066-U+2069.
const CONTROLS = /[\u202a-\u202e\u2066-\u2069]/g;

// A text from outside (a copied text, a process's command line, a note's title) as a list row or preview shows it:
// its bidirectional controls made visible as their code points. Unseen, they reorder what follows them, so that
// "invoice\u202efdp.exe" reads "invoice" and then "exe.pdf". Only the text shown changes; the text kept, copied or
// searched is the one that came in.
export function showControls(text: string): string {
  return text.replace(CONTROLS, (control) => `⟨U+${control.charCodeAt(0).toString(16).toUpperCase()}⟩`);
}
