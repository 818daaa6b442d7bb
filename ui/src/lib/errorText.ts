// The text a view shows for a rejected command: the message of a CmdError, or the rejection itself as text, so
// the dispatcher's plain texts show exactly as they came.
export function errorText(error: unknown): string {
  if (typeof error === 'object' && error !== null && 'message' in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}
