// The records that cross the command boundary, as the core writes them: camelCase keys, times in Unix
// milliseconds, optional values as null.

export type TabId = 'notes' | 'clipboard' | 'ports' | 'versions' | 'ai' | 'system' | 'settings';

export type CmdError = { code: string; message: string };

// Application
export interface HotkeyConfig { notes: string; quickNote: string; clipboard: string; ports: string }
export type HotkeyStrategyName = 'Plugin' | 'GnomeKeybinding' | 'Manual';
export interface AppInfo {
  version: string; os: string; wayland: boolean; desktop: string; hotkeyStrategy: HotkeyStrategyName;
  hotkeys: HotkeyConfig; deviceId: string; dataDir: string;
  // Whether a panel shows the tray icon; unknown until the desktop has answered.
  trayHost: 'unknown' | 'present' | 'absent';
  // A statement found the database file damaged: nothing more is written into it until a start recovers it.
  databaseDamaged: boolean;
}
export interface Onboarding { done: boolean; offerUinput: boolean; pasteWorks: boolean }
export interface LanguageState { pref: string; resolved: string }
export interface WindowShown { sentAtMs: number; shownAtMs: number; tab: string | null }
export interface FocusReport {
  label: string; documentFocused: boolean; inputFocused: boolean; sentAtMs: number; shownAtMs: number;
  reportedAtMs?: number | null;
}
export interface FocusStats {
  total: number; focused: number; latencyP50: number | null; latencyMax: number | null; recent: FocusReport[];
}

// Notes
export interface Note {
  id: string; title: string; body: string; pinned: boolean; createdAt: number; updatedAt: number;
  conflictOf: string | null;
}
// A note as the list and the search answer it: its body only as far as the row's heading and preview reach. The
// editor reads the whole note by id.
export type NoteRow = Omit<Note, 'body'> & { bodyStart: string };
export interface NoteChanges { title?: string; body?: string; pinned?: boolean }

// Clipboard
export type ClipKind = 'text' | 'image' | 'files';
export interface ClipEntry {
  id: number; kind: ClipKind; preview: string; chars: number; pinned: boolean; sourceApp: string | null;
  firstCopiedAt: number; lastCopiedAt: number; copyCount: number; byteSize: number; width: number | null;
  // thumb: the address of its PNG on the page scheme; order: what the history is sorted by within the pinned and
  // the other entries, the larger first.
  height: number | null; thumb: string | null; order: number;
}
// What one "clipboard://changed" says changed: an entry (stored, copied again, pinned) as it is now, an entry
// removed, the status alone, or anything else, after which a view reads its list again.
export type ClipChange =
  | { change: 'entry'; entry: ClipEntry }
  | { change: 'removed'; id: number }
  | { change: 'status' }
  | { change: 'history' };
export interface ClipStatus {
  backend: string; state: 'starting' | 'running' | 'retrying' | 'unavailable'; detail: string | null;
  paused: boolean; pausedUntil: number | null; autoPaste: boolean; storeError: string | null;
  // The kind of the last copy while it was over its size limit and not kept.
  tooLarge: 'text' | 'image' | null;
}
export type PasteMethod = 'auto' | 'uinput' | 'portal';
export interface PasteInfo {
  method: PasteMethod; effective: 'uinput' | 'portal'; uinputAvailable: boolean; ruleInstalled: boolean;
  canEnable: boolean; setupCommand: string; native: boolean; needsPermission: boolean; portalAvailable: boolean;
}

// Hotkeys
export interface HotkeyInfo { config: HotkeyConfig; strategy: HotkeyStrategyName }
export interface HotkeyCheck {
  normalized: string; error: string | null; conflicts: string[]; inputMethodWarning: boolean;
}

// Ports
export interface Container { id: string; name: string; image: string; privatePort: number }
export interface PortEntry {
  port: number; addrs: string[]; pid: number | null; process: string | null; cmdline: string | null;
  user: string | null; container: Container | null;
  // No process was found and the scan could not look into other users' processes, so it may be one of theirs.
  ownerHidden: boolean;
}
// A scan's rows; the container engine answered too late for them when `engineSilent`, so no row names a container.
export interface PortsScan { ports: PortEntry[]; engineSilent: boolean }

// Runtime versions
// A scan's rows; the login shell outlasted the probe's limit when `probeTimedOut`, so no row says what it finds.
// `loginSkipsRc` is the login file of bash that never reads ~/.bashrc, where the PATH lines and the hook go.
export interface RuntimesScan { runtimes: Runtime[]; probeTimedOut: boolean; loginSkipsRc: string | null }
export interface Active { version: string; path: string; managed: boolean }
export interface Installed { id: string; version: string; path: string; bytes: number; isDefault: boolean }
export interface Issue { kind: 'shadowed' | 'not_loaded' | 'other'; expected: string; fix: string[] }
export interface Runtime {
  id: string; name: string; manager: string | null; managerVersion: string | null; active: Active | null;
  default: string | null; installed: Installed[]; issue: Issue | null; freeInput: boolean;
  projectFile: string | null; installManager: string | null; addable: boolean;
}
export interface Available { id: string; version: string; tag: string | null; line: string; installed: boolean }
export interface AvailableList { versions: Available[]; fetchedAt: number; stale: boolean }
export type RuntimeAction = 'install' | 'uninstall' | 'set_default' | 'install_manager';
export interface JobState {
  lang: string; action: RuntimeAction | 'upgrade'; version: string; running: boolean; percent: number | null;
  line: string; error: string | null; cancelled: boolean; startedAt: number; from: string | null;
}
export interface LangUpdate { lang: string; from: string; fromVersion: string; to: string; toVersion: string }
export interface ShellFix { kind: 'rc'; file: string; lines: string[]; current: string[] }
export interface ShellApplied { file: string; backup: string | null }
export interface AutoApply { on: boolean; file: string; line: string; script: string }
export interface ProjectPin { file: string; content: string | null }

// Note sync
export interface SyncReport {
  pulled: number; pushed: number; conflicts: number; compacted: boolean; picturesPulled: number;
  picturesPushed: number;
}
export interface SyncStatus {
  state: 'disabled' | 'locked' | 'keyring' | 'idle' | 'syncing' | 'offline' | 'error'; lastSyncAt: number | null;
  lastError: string | null; lastReport: SyncReport | null; account: string | null; notice: string | null;
}
export interface Enabled { syncCode: string; recoveryKey: string }

// AI usage
export interface UsageWindow {
  id: string; label: string; usedPercent: number | null; resetsAt: number | null; detail: string | null;
}
export interface ProviderUsage {
  provider: string; name: string; plan: string | null; windows: UsageWindow[]; source: 'live' | 'local';
  asOf: number | null; error: string | null;
}
export interface RingChoice { provider: string; window: string }
export interface UsageSnapshot {
  providers: ProviderUsage[]; updatedAt: number | null; headline: number | null; ringShows: RingChoice | null;
  ring: RingChoice | null; trayEnabled: boolean; claudeKeychain: boolean | null;
}

// System monitor
export interface Shown { cpu: boolean; ram: boolean; disk: boolean }
export interface Load {
  cpuPercent: number; cpuCores: number; ramUsed: number; ramTotal: number; diskUsed: number; diskTotal: number;
  diskMount: string | null;
}
export interface SysmonSnapshot { load: Load; tray: Shown }

// Updater
export type UpdateStatus =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'upToDate'; checkedAt: number }
  | {
      state: 'available'; version: string; notes: string | null; notesVi: string | null;
      notesI18n: Record<string, string>;
    }
  | { state: 'downloading'; version: string; downloaded: number; total: number | null }
  | { state: 'installing'; version: string }
  | { state: 'error'; message: string; version: string | null };
export interface UpdateInfo { currentVersion: string; autoCheck: boolean; status: UpdateStatus }
