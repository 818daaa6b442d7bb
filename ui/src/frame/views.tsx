import type { ComponentType } from 'react';
import type { TabId } from '../lib/bridge';
import { EmptyPanel } from './EmptyPanel';
import { PortsTab } from '../ports/PortsTab';
import { NotesTab } from '../notes/NotesTab';
import { QuickNotePopup as NotePopup } from '../quicknote/QuickNotePopup';

// Where the views of the features plug into the frame. A view that is not built yet is an empty panel.

export interface TabViewProps {
  focusSignal: number;
}

export const TAB_VIEWS: Readonly<Record<TabId, ComponentType<TabViewProps>>> = {
  notes: NotesTab,
  clipboard: EmptyPanel,
  ports: PortsTab,
  versions: EmptyPanel,
  ai: EmptyPanel,
  system: EmptyPanel,
  settings: EmptyPanel,
};

// The tabs whose views react to the main window being shown or switched by the core.
export const RECEIVES_FOCUS_SIGNAL: ReadonlySet<TabId> = new Set(['notes', 'clipboard', 'ports', 'versions', 'ai']);

export const WelcomeScreen: ComponentType<{ onDone: () => void }> = EmptyPanel;

// The update and what's-new banners, in this order, between the tab bar and the content.
export const BANNERS: ReadonlyArray<ComponentType> = [];

export const Footer: ComponentType<{ onOpenSettings: () => void }> | null = null;

export const QuickNotePopup: ComponentType = NotePopup;
export const ClipboardPopup: ComponentType = EmptyPanel;
