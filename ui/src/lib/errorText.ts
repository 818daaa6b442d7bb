// The most characters of an outside text a view lays out: the core already cuts such texts, and a page cuts what
// reaches it by another road, so one long text cannot hold the window while it is measured.
export const MAX_SHOWN = 300;

// `text` with at most `max` characters, the last an ellipsis where it was cut; a character outside the Basic
// Multilingual Plane is never split.
export function clampText(text: string, max = MAX_SHOWN): string {
  if (text.length <= max) return text;
  let end = max - 1;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${text.slice(0, end)}…`;
}

// The text a view shows for a rejected command: the message of a CmdError, or the rejection itself as text, so
// the dispatcher's plain texts show exactly as they came, cut to a line where they are long.
export function errorText(error: unknown): string {
  if (typeof error === 'object' && error !== null && 'message' in error) {
    return clampText(String((error as { message: unknown }).message));
  }
  return clampText(String(error));
}
