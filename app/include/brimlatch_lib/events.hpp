#pragma once
// The names of the events the core sends to the pages. Every one of them has a listener in the pages; a test
// holds the two sides to the same list.
#include <array>
#include <string_view>

namespace brimlatch_lib::events {

// To the window just shown: {sentAtMs, shownAtMs, tab}.
inline constexpr std::string_view kWindowShown = "window://shown";
// To the main window: the tab to switch to, or to hide when it is the one shown.
inline constexpr std::string_view kWindowToggleTab = "window://toggle-tab";
// To all: {pref, resolved} after the language preference changed.
inline constexpr std::string_view kUiLanguage = "ui://language";
// To all, without payload: the notes changed; pages read them again.
inline constexpr std::string_view kNotesChanged = "notes://changed";
// To all, without payload: a sync pass fetched pictures; open editors ask again for the ones they miss.
inline constexpr std::string_view kNotesPictures = "notes://pictures";
// To all: the whole SyncStatus, after every change of it.
inline constexpr std::string_view kSyncStatus = "sync://status";

// To all, without payload: the clipboard history, the pause or the auto-paste switch changed.
inline constexpr std::string_view kClipboardChanged = "clipboard://changed";

// To all: the JobState of the version change, on acceptance, during it (at most every 120 ms) and at its end.
inline constexpr std::string_view kRuntimesJob = "runtimes://job";
// To all, without payload: a version change ended; the versions tab scans again.
inline constexpr std::string_view kRuntimesChanged = "runtimes://changed";

// To all: the UsageSnapshot after a refresh and after a change of the tray or ring setting.
inline constexpr std::string_view kAiUsage = "ai://usage";

// To all: the SysmonSnapshot after a change of the metrics the tray shows.
inline constexpr std::string_view kSysmonSettings = "sysmon://settings";

// To all: the UpdateInfo after every change of the update status or of the automatic-check switch.
inline constexpr std::string_view kUpdateStatus = "update://status";

// To all, no payload: a statement found the database file damaged, and nothing more is written into it.
inline constexpr std::string_view kDatabaseDamaged = "app://database-damaged";

inline constexpr std::array kAll{kWindowShown,      kWindowToggleTab, kUiLanguage,      kNotesChanged, kNotesPictures,
                                 kClipboardChanged, kRuntimesJob,     kRuntimesChanged, kSyncStatus,   kAiUsage,
                                 kSysmonSettings,   kUpdateStatus,    kDatabaseDamaged};

}  // namespace brimlatch_lib::events
