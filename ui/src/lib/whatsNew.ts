// The page's local-storage key that holds the last version whose release notes the user has seen. The welcome
// screen writes it when onboarding completes; the what's-new banner reads it.
export const WHATS_NEW_SEEN_KEY = 'bl.whatsNewSeen';

// A storage that refuses the write (full, or switched off) only means the notes may show once more.
export function markWhatsNewSeen(version: string): void {
  try {
    localStorage.setItem(WHATS_NEW_SEEN_KEY, version);
  } catch {
    // Nothing to do: see above.
  }
}

// A storage that cannot be read counts as one that holds nothing.
export function whatsNewSeen(): string | null {
  try {
    return localStorage.getItem(WHATS_NEW_SEEN_KEY);
  } catch {
    return null;
  }
}
