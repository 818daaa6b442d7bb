import type { ComponentType } from 'react';

// Every window loads the same page; its label decides what the page is. Each view is its own part of the bundle,
// so a popup's page runs only the popup's code, not the main window's tabs: the popups' pages, held loaded while
// the program waits in the tray, cost the web process little.
export async function rootViewFor(label: string): Promise<ComponentType> {
  switch (label) {
    case 'note-popup':
      return (await import('./quicknote/QuickNotePopup')).QuickNotePopup;
    case 'clip-popup':
      return (await import('./clipboard/ClipboardPopup')).ClipboardPopup;
    default:
      return (await import('./mainViews')).Main;
  }
}
