import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

// The pages only ever run in WebKitGTK, and libraries take other roads in it than in other engines (the editor
// focuses at once instead of at the next frame), so the tests present the same browser.
Object.defineProperty(window.navigator, 'userAgent', {
  value: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15',
  configurable: true,
});

afterEach(() => cleanup());
