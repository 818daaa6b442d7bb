import type { ComponentType } from 'react';
import type { TabId } from '../lib/bridge';

export interface TabSpec {
  id: TabId;
  labelKey: string;
  // Whether the view reacts to the main window being shown or switched by the core.
  takesFocusSignal: boolean;
}

// The main window's tabs, in the order of the tab bar.
export const TABS: readonly TabSpec[] = [
  { id: 'notes', labelKey: 'tab.notes', takesFocusSignal: true },
  { id: 'clipboard', labelKey: 'tab.clipboard', takesFocusSignal: true },
  { id: 'ports', labelKey: 'tab.ports', takesFocusSignal: true },
  { id: 'versions', labelKey: 'tab.versions', takesFocusSignal: true },
  { id: 'ai', labelKey: 'tab.ai', takesFocusSignal: true },
  { id: 'system', labelKey: 'tab.system', takesFocusSignal: false },
  { id: 'settings', labelKey: 'tab.settings', takesFocusSignal: false },
];

export function isTabId(value: unknown): value is TabId {
  return TABS.some((tab) => tab.id === value);
}

export interface TabViewProps {
  focusSignal: number;
}

// What the features put into the main window. The frame knows only these shapes; the registry above the features
// fills them in.
export interface MainWindowViews {
  tabs: Readonly<Record<TabId, ComponentType<TabViewProps>>>;
  welcome: ComponentType<{ onDone: () => void }>;
  // Shown in this order between the tab bar and the content.
  banners: ReadonlyArray<ComponentType>;
  footer: ComponentType<{ onOpenSettings: () => void }> | null;
}
