import { invoke } from './transport';
import type {
  AppInfo, AutoApply, AvailableList, ClipEntry, ClipKind, ClipStatus, Enabled, FocusReport, FocusStats,
  HotkeyCheck, HotkeyConfig, HotkeyInfo, JobState, LangUpdate, Note, NoteChanges, NoteRow, Onboarding, PasteInfo,
  PasteMethod, PortsScan, ProjectPin, RingChoice, RuntimeAction, RuntimesScan, ShellApplied, ShellFix, Shown,
  SyncStatus, SysmonSnapshot, UpdateInfo, UsageSnapshot,
} from './types';

// One method per command the pages call. Each returns the promise of `invoke` unchanged, so a view sees the
// command's result or its rejection (a CmdError object or the dispatcher's plain text) exactly as the core sent it.
// The language commands are called by the language runtime itself and have no method here.
export const commandApi = {
  appInfo: () => invoke<AppInfo>('app_info'),

  notesCreate: (body: string, title?: string | null) => invoke<Note>('notes_create', { body, title }),
  notesUpdate: (id: string, changes: NoteChanges) => invoke<Note>('notes_update', { id, ...changes }),
  notesDelete: (id: string) => invoke<null>('notes_delete', { id }),
  notesRestore: (id: string) => invoke<Note>('notes_restore', { id }),
  notesList: () => invoke<NoteRow[]>('notes_list'),
  notesSearch: (query: string) => invoke<NoteRow[]>('notes_search', { query }),
  notesGet: (id: string) => invoke<Note>('notes_get', { id }),
  noteImageAdd: (data: string) => invoke<string>('note_image_add', { data }),
  noteImageAddFile: (path: string) => invoke<string>('note_image_add_file', { path }),
  noteImagePaste: () => invoke<string | null>('note_image_paste'),
  noteImage: (hash: string) => invoke<string | null>('note_image', { hash }),

  portsScan: () => invoke<PortsScan>('ports_scan'),
  portsKill: (pid: number, force: boolean) => invoke<null>('ports_kill', { pid, force }),
  portsIsAlive: (pid: number) => invoke<boolean>('ports_is_alive', { pid }),
  portsStopContainer: (id: string) => invoke<null>('ports_stop_container', { id }),
  portsOpen: (port: number) => invoke<null>('ports_open', { port }),

  runtimesScan: (force: boolean) => invoke<RuntimesScan>('runtimes_scan', { force }),
  runtimesAvailable: (lang: string) => invoke<AvailableList>('runtimes_available', { lang }),
  runtimesRun: (lang: string, action: RuntimeAction, version: string) =>
    invoke<null>('runtimes_run', { lang, action, version }),
  runtimesCancel: () => invoke<null>('runtimes_cancel'),
  runtimesUpgrade: (lang: string, from: string, to: string) => invoke<null>('runtimes_upgrade', { lang, from, to }),
  runtimesUpdates: () => invoke<LangUpdate[]>('runtimes_updates'),
  runtimesJob: () => invoke<JobState | null>('runtimes_job'),
  runtimesShellFix: (lang: string) => invoke<ShellFix>('runtimes_shell_fix', { lang }),
  runtimesShellApply: (lang: string) => invoke<ShellApplied>('runtimes_shell_apply', { lang }),
  runtimesShellUndo: () => invoke<boolean>('runtimes_shell_undo'),
  runtimesPickFolder: () => invoke<string | null>('runtimes_pick_folder'),
  runtimesAutoApply: () => invoke<AutoApply>('runtimes_auto_apply'),
  runtimesSetAutoApply: (on: boolean) => invoke<ShellApplied>('runtimes_set_auto_apply', { on }),
  runtimesProjectGet: (dir: string, lang: string) => invoke<ProjectPin>('runtimes_project_get', { dir, lang }),
  runtimesProjectSet: (dir: string, lang: string, version: string) =>
    invoke<string>('runtimes_project_set', { dir, lang, version }),

  // A secret (a sync code, a recovery key) is offered with the hint that keeps it out of clipboard histories.
  clipboardWrite: (text: string, secret?: boolean) => invoke<null>('clipboard_write', { text, secret }),
  clipList: (limit?: number, kind?: ClipKind) => invoke<ClipEntry[]>('clip_list', { limit, kind }),
  clipSearch: (query: string, limit?: number, kind?: ClipKind) =>
    invoke<ClipEntry[]>('clip_search', { query, limit, kind }),
  clipCopy: (id: number) => invoke<null>('clip_copy', { id }),
  clipPaste: (id: number) => invoke<null>('clip_paste', { id }),
  clipPasteInfo: () => invoke<PasteInfo>('clip_paste_info'),
  clipSetPasteMethod: (method: PasteMethod) => invoke<null>('clip_set_paste_method', { method }),
  clipUinputEnable: () => invoke<null>('clip_uinput_enable'),
  clipUinputDisable: () => invoke<null>('clip_uinput_disable'),
  clipAccessibilityRequest: () => invoke<boolean>('clip_accessibility_request'),
  autostartGet: () => invoke<boolean>('app_autostart_get'),
  autostartSet: (enabled: boolean) => invoke<boolean>('app_autostart_set', { enabled }),
  onboarding: () => invoke<Onboarding>('app_onboarding'),
  onboardingFinish: () => invoke<null>('app_onboarding_finish'),
  clipSetAutoPaste: (enabled: boolean) => invoke<null>('clip_set_auto_paste', { enabled }),
  clipPin: (id: number, pinned: boolean) => invoke<ClipEntry>('clip_pin', { id, pinned }),
  clipDelete: (id: number) => invoke<null>('clip_delete', { id }),
  clipClear: (keepPinned: boolean) => invoke<number>('clip_clear', { keepPinned }),
  clipStatus: () => invoke<ClipStatus>('clip_status'),
  clipSetPaused: (paused: boolean, minutes?: number) => invoke<null>('clip_set_paused', { paused, minutes }),

  syncStatus: () => invoke<SyncStatus>('sync_status'),
  syncEnable: (passphrase: string) => invoke<Enabled>('sync_enable', { passphrase }),
  syncJoin: (code: string, secret: string) => invoke<null>('sync_join', { code, secret }),
  syncCode: () => invoke<string>('sync_code'),
  syncUnlock: (secret: string) => invoke<null>('sync_unlock', { secret }),
  syncNow: () => invoke<null>('sync_now'),
  syncDisconnect: (deleteCloud: boolean) => invoke<null>('sync_disconnect', { deleteCloud }),

  aiUsage: () => invoke<UsageSnapshot>('ai_usage_get'),
  aiUsageRefresh: () => invoke<UsageSnapshot>('ai_usage_refresh'),
  aiSetTray: (enabled: boolean) => invoke<null>('ai_set_tray', { enabled }),
  aiSetRing: (choice?: RingChoice | null) => invoke<null>('ai_set_ring', { choice }),
  aiSetClaudeKeychain: (on: boolean) => invoke<null>('ai_set_claude_keychain', { on }),

  sysmonGet: () => invoke<SysmonSnapshot>('sysmon_get'),
  sysmonSetTray: (shown: Shown) => invoke<SysmonSnapshot>('sysmon_set_tray', { shown }),

  focusReport: (report: FocusReport) => invoke<null>('diag_focus_report', { report }),
  focusStats: () => invoke<FocusStats>('diag_focus_stats'),

  updateStatus: () => invoke<UpdateInfo>('update_status'),
  updateCheck: () => invoke<UpdateInfo>('update_check'),
  updateInstall: () => invoke<null>('update_install'),
  updateSetAuto: (enabled: boolean) => invoke<UpdateInfo>('update_set_auto', { enabled }),

  quit: () => invoke<null>('app_quit'),
  // Starts the program again in place of this one; answers only when that failed.
  restart: () => invoke<null>('app_restart'),
  show: (target: string) => invoke<null>('app_show', { target }),

  hotkeysGet: () => invoke<HotkeyInfo>('hotkeys_get'),
  hotkeysCheck: (target: string, accel: string) => invoke<HotkeyCheck>('hotkeys_check', { target, accel }),
  hotkeysSet: (target: string, accel: string) => invoke<HotkeyConfig>('hotkeys_set', { target, accel }),
  hotkeysReset: () => invoke<HotkeyConfig>('hotkeys_reset'),
  hotkeysSuspend: () => invoke<null>('hotkeys_suspend'),
  hotkeysResume: () => invoke<null>('hotkeys_resume'),
};
