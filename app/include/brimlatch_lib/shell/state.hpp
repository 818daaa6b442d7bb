#pragma once
// The application state: every long-lived resource of the process, built once at start-up and owned by the
// window framework from then on. Members that change carry their own lock.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/hlc.hpp"
#include "bl_platform/session.hpp"
#include "brimlatch_lib/commands/app.hpp"
#include "brimlatch_lib/hotkeys.hpp"
#include "brimlatch_lib/services/sync.hpp"
#include "brimlatch_lib/shell/lang.hpp"

namespace brimlatch_lib::state {

struct AppState {
    AppState(std::unique_ptr<bl_core::Db> db, std::filesystem::path data_dir, std::string device_id,
             i18n::LangPref lang_pref, bl_platform::session::Session session = {},
             hotkeys::HotkeyConfig hotkeys = {})
        : db(std::move(db)),
          clock(device_id),
          data_dir(std::move(data_dir)),
          device_id(std::move(device_id)),
          session(std::move(session)),
          hotkeys(std::move(hotkeys)),
          lang_pref(lang_pref),
          strategy(this->session.hotkey_strategy()) {}

    // The UI language now: the stored preference, resolved against the environment when it is automatic.
    i18n::Lang lang();

    std::unique_ptr<bl_core::Db> db;
    bl_core::hlc::Clock clock;  // node: the device id; time: the system clock in milliseconds
    std::filesystem::path data_dir;
    std::string device_id;
    const bl_platform::session::Session session;  // the desktop, detected once at start
    std::mutex hotkeys_mutex;
    hotkeys::HotkeyConfig hotkeys;  // guarded by hotkeys_mutex; never held while registering
    services::sync::SyncService sync;  // no sync thread attached until note sync starts
    std::mutex lang_pref_mutex;
    i18n::LangPref lang_pref;  // guarded by lang_pref_mutex; the user's last choice, or the one read at start
    std::mutex focus_reports_mutex;
    std::vector<commands::FocusReport> focus_reports;  // guarded by focus_reports_mutex; every report of this run
    const bl_platform::session::HotkeyStrategy strategy;  // how hotkeys reach the desktop; fixed by the session
};

}  // namespace brimlatch_lib::state
