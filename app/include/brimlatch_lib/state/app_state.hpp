#pragma once
// The application state: every long-lived resource of the process, built once at start-up and owned by the
// window framework from then on. Members that change carry their own lock, or are services with their own.
//
// A service's thread is support/thread.hpp's ServiceThread: named, waiting on a channel, carrying a stop signal,
// and held by its service (in a ServiceSlot when it starts after the service is made); a runtimes job runs on a
// NamedThread of its own. `parts` holds every long-lived part in start order and stops them in reverse. Outside it
// stay the command runtime's worker and blocking pools, which quitting asks to stop first, and three threads:
// - "bl-clipboard", the clipboard watcher, is detached: it waits on the X connection, which no stop signal
//   reaches, and reconnects after every failure for as long as the process lives; stopping the clipboard work
//   closes the way from it into the service, so it touches nothing of the state once that has stopped.
// - "bl-selections" belongs to the desktop layer's selection owner, made on the first copy and ended with the
//   process, so that what was copied can still be pasted while the program quits.
// - "bl-log" writes the log, which the parts write to while they stop; the shell flushes it after them.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bl_ai_usage/service.hpp"
#include "bl_clipboard/service.hpp"
#include "bl_core/db.hpp"
#include "bl_core/hlc.hpp"
#include "bl_platform/session.hpp"
#include "brimlatch_lib/services/focus_reports.hpp"
#include "brimlatch_lib/services/hotkey_config.hpp"
#include "brimlatch_lib/services/runtimes.hpp"
#include "brimlatch_lib/services/sync.hpp"
#include "brimlatch_lib/services/sysmon.hpp"
#include "brimlatch_lib/services/updater.hpp"
#include "brimlatch_lib/i18n/lang.hpp"
#include "support/thread.hpp"

namespace brimlatch_lib::state {

// The folder of the note pictures inside the data folder.
inline constexpr std::string_view kPictureFolder = "note-images";
// The folder of the copied pictures inside the data folder.
inline constexpr std::string_view kClipboardFolder = "clipboard-images";
// The folder of the copies that wait for the database while another program holds it, one file each.
inline constexpr std::string_view kClipboardHeldFolder = "clipboard-held";

struct AppState {
    // The clipboard service is built beforehand, while the start-up still holds the connection it reads its
    // settings with; it is never null.
    AppState(std::unique_ptr<bl_core::Db> db, std::filesystem::path data_dir, std::string device_id,
             std::unique_ptr<bl_clipboard::ClipboardService> clipboard, i18n::LangPref lang_pref,
             bl_platform::session::Session session = {}, services::hotkeys::HotkeyConfig hotkeys = {},
             bool update_auto_check = true)
        : db(std::move(db)),
          clock(device_id),
          data_dir(std::move(data_dir)),
          picture_dir(this->data_dir / kPictureFolder),
          device_id(std::move(device_id)),
          session(std::move(session)),
          hotkeys(std::move(hotkeys)),
          clipboard(std::move(clipboard)),
          sync({*this->db, clock, this->device_id, picture_dir}),
          updater(update_auto_check),
          lang_pref(lang_pref),
          strategy(this->session.hotkey_strategy()) {}

    // The UI language now: the stored preference, resolved against the environment when it is automatic.
    i18n::Lang lang();

    std::unique_ptr<bl_core::Db> db;
    bl_core::hlc::Clock clock;  // node: the device id; time: the system clock in milliseconds
    std::filesystem::path data_dir;
    std::filesystem::path picture_dir;  // data_dir / kPictureFolder
    // Held while a picture for the notes is decoded: one decoding may take hundreds of megabytes, and a few at
    // once would take gigabytes.
    std::mutex picture_decoding;
    std::string device_id;
    const bl_platform::session::Session session;  // the desktop, detected once at start
    std::mutex hotkeys_mutex;
    services::hotkeys::HotkeyConfig hotkeys;              // guarded by hotkeys_mutex; never held while registering
    services::focus_reports::FocusReports focus_reports;  // every report of this run
    std::unique_ptr<bl_clipboard::ClipboardService> clipboard;  // pictures in data_dir / kClipboardFolder
    services::sync::SyncService sync;                           // on the members above; no thread until sync starts
    services::runtimes::RuntimesService runtimes;               // empty caches, no job; nothing of it runs at start-up
    // Built by start-up once the state exists, since its tray outlet draws in the state's language; null in states
    // made without it.
    std::unique_ptr<bl_ai_usage::AiUsageService> ai_usage;
    services::updater::UpdateService updater;  // idle; the switch as stored at start
    // Built by start-up on its connection after the updater; null in states made without it.
    std::unique_ptr<services::sysmon::SysmonService> sysmon;
    std::mutex lang_pref_mutex;
    i18n::LangPref lang_pref;  // guarded by lang_pref_mutex; the user's last choice, or the one read at start
    const bl_platform::session::HotkeyStrategy strategy;  // how hotkeys reach the desktop; fixed by the session
    // Every part that works in the background, in the order start-up started it. Last, so that they stop, latest
    // first, before any member above goes; quitting stops them earlier, while the windows are still there.
    support::StopOrder parts;
};

}  // namespace brimlatch_lib::state
