import type { TabId } from '../lib/bridge';

export interface TabSpec {
  id: TabId;
  labelKey: string;
}

// The main window's tabs, in the order of the tab bar.
export const TABS: readonly TabSpec[] = [
  { id: 'notes', labelKey: 'tab.notes' },
  { id: 'clipboard', labelKey: 'tab.clipboard' },
  { id: 'ports', labelKey: 'tab.ports' },
  { id: 'versions', labelKey: 'tab.versions' },
  { id: 'ai', labelKey: 'tab.ai' },
  { id: 'system', labelKey: 'tab.system' },
  { id: 'settings', labelKey: 'tab.settings' },
];

export function isTabId(value: unknown): value is TabId {
  return TABS.some((tab) => tab.id === value);
}
