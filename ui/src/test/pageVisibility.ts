import { act } from '@testing-library/react';

// The page as the web view sees it: hidden while its window is, and told when that changes.
export function setPageVisible(visible: boolean): void {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (visible ? 'visible' : 'hidden') });
  act(() => void document.dispatchEvent(new Event('visibilitychange')));
}

// Back to the test environment's own page, which is visible.
export function forgetPageVisibility(): void {
  Reflect.deleteProperty(document, 'visibilityState');
}
