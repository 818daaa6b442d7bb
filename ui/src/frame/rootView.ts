import type { ComponentType } from 'react';
import { MainWindow } from './MainWindow';
import { ClipboardPopup, QuickNotePopup } from './views';

// Every window loads the same page; its label decides what the page is.
export function rootViewFor(label: string): ComponentType {
  switch (label) {
    case 'note-popup':
      return QuickNotePopup;
    case 'clip-popup':
      return ClipboardPopup;
    default:
      return MainWindow;
  }
}
