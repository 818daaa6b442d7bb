// The main window's views: most of the pages' code, in a part of the bundle that only the main window's page loads.
import { AutoPastePanel } from './clipboard/AutoPastePanel';
import { ClipboardTab } from './clipboard/ClipboardTab';
import { AiUsageTab } from './ai/AiUsageTab';
import { MainWindow } from './frame/MainWindow';
import type { MainWindowViews } from './frame/tabs';
import { NotesTab } from './notes/NotesTab';
import { PortsTab } from './ports/PortsTab';
import { RuntimesTab } from './runtimes/RuntimesTab';
import { settingsTab } from './settings/SettingsTab';
import { SyncFooter } from './sync/SyncFooter';
import { SyncPanel } from './sync/SyncPanel';
import { SystemTab } from './system/SystemTab';
import { DamagedDatabaseBanner } from './frame/DamagedDatabaseBanner';
import { UpdateBanner } from './updates/UpdateBanner';
import { UpdatesPanel } from './updates/UpdatesPanel';
import { WhatsNewBanner } from './updates/WhatsNewBanner';
import { WelcomeScreen } from './welcome/WelcomeScreen';

// Where the views of the features plug into the frame.
const MAIN_VIEWS: MainWindowViews = {
  tabs: {
    notes: NotesTab,
    clipboard: ClipboardTab,
    ports: PortsTab,
    versions: RuntimesTab,
    ai: AiUsageTab,
    system: SystemTab,
    settings: settingsTab({ sync: SyncPanel, autoPaste: AutoPastePanel, updates: UpdatesPanel }),
  },
  welcome: WelcomeScreen,
  // The damaged database's, the update's and the what's-new banners, in this order.
  banners: [DamagedDatabaseBanner, UpdateBanner, WhatsNewBanner],
  footer: SyncFooter,
};

export function Main() {
  return <MainWindow views={MAIN_VIEWS} />;
}

