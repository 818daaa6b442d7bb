/*
 * Carries out the pages' commands on the program itself: describing its surroundings, bringing up
 * a window, quitting, restarting, the interface language and the welcome screen. Handlers take the
 * application, the shared state, both or neither, and report failure as a CmdError. Values that
 * change in memory are copied or set under their own mutex, and no such lock is held while a
 * handler here uses a database connection. A language change runs in a fixed order: database,
 * memory, pages, tray.
 */
#include "brimlatch_lib/commands/app.hpp"

#include <string>


#include "bl_core/clock.hpp"
#include "bl_core/error.hpp"
#include "bl_core/settings.hpp"
#include "bl_platform/auto_paste.hpp"
#include "bl_platform/uinput.hpp"
#include "brimlatch_lib/events.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/state/settings_keys.hpp"
#include "brimlatch_lib/tray/tray.hpp"
#include "brimlatch_lib/windows/target.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::commands::app {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib::commands::app";

using state::AppState;

// Builds the reply that both language commands share. The lock covers only the copy, and both
// fields come from that one copy, so they agree even if the preference changes meanwhile. An
// automatic preference gives "auto" as pref beside a concrete language code as resolved.
Json language_state(AppState& state) {
    i18n::LangPref pref;
    {
        std::lock_guard lock(state.lang_pref_mutex);
        pref = state.lang_pref;
    }
    Json j;
    j["pref"] = std::string(i18n::pref_text(pref));
    j["resolved"] = std::string(i18n::code(i18n::resolve(pref)));
    return j;
}

// Whether a panel shows the tray icon: the pages say how else to reach the program where none does.
std::string_view tray_host(framework::App& app) {
    using Host = framework::plugins::Tray::Host;
    const auto& tray = app.plugins().tray;
    // Without a tray plugin the answer is the same as for a tray that finds no host.
    switch (tray ? tray->host() : Host::Absent) {
        case Host::Unknown: return "unknown";
        case Host::Present: return "present";
        case Host::Absent: return "absent";
    }
    // Reached only if host() returns a value outside the three cases; the compiler cannot rule
    // that out, and running off the end would be undefined.
    return "unknown";
}

std::expected<Json, CmdError> app_info(framework::App& app, AppState& state) {
    services::hotkeys::HotkeyConfig hotkeys;
    {
        // Copied whole under the lock and encoded after it, so the reply never mixes two
        // configurations.
        std::lock_guard lock(state.hotkeys_mutex);
        hotkeys = state.hotkeys;
    }
    Json j = Json::object();
    j["version"] = std::string(BL_VERSION);
    j["os"] = state.session.os;
    j["wayland"] = state.session.wayland;
    j["desktop"] = state.session.desktop;
    j["hotkeyStrategy"] = std::string(bl_platform::session::name(state.strategy));
    j["hotkeys"] = support::json::Codec<services::hotkeys::HotkeyConfig>::encode(hotkeys);
    j["deviceId"] = state.device_id;
    // A path on Linux may hold bytes that are not UTF-8, which JSON text cannot carry. The
    // repaired text can differ from the real path, so it is for showing, not for opening files.
    j["dataDir"] = support::utf8::repair(state.data_dir.native());
    j["trayHost"] = tray_host(app);
    j["databaseDamaged"] = state.db->damaged();
    return j;
}

std::expected<void, CmdError> app_show(framework::App& app, std::string target) {
    // The match is exact, case included: "note" leads to Notes, while "Notes" ends here as Invalid
    // with the word quoted back.
    auto parsed = windows::parse_target(target);
    if (!parsed) return std::unexpected(CmdError{Code::Invalid, "unknown target " + bl_core::quoted(target)});
    windows::show(app, *parsed, bl_core::now_ms());
    return {};
}

std::expected<void, CmdError> app_quit(framework::App& app) {
    app.quit(0);
    return {};
}

// This program again in place of this process, as a start from the menu makes it: a database found damaged is
// checked there before anything writes, and its recovery offered.
std::expected<void, CmdError> app_restart() {
    auto program = support::fs::own_program();
    if (!program) return std::unexpected(CmdError{Code::Internal, program.error().message()});
    support::log::warn(kTarget, "restarting at the user's word");
    // Returns only on failure; on success the process image is replaced and nothing below runs,
    // destructors included. The path is the sole argument, so words given to the first start are
    // not repeated.
    const support::OsError failed = support::process::exec(program->string(), {program->string()});
    return std::unexpected(CmdError{Code::Internal, failed.message()});
}

std::expected<Json, CmdError> app_get_language(AppState& state) { return language_state(state); }

std::expected<Json, CmdError> app_set_language(framework::App& app, AppState& state, i18n::LangPref language) {
    {
        // The inner scope ends the use of the connection before the state is locked and the pages
        // are told. Storing comes first: if it fails, the function returns with the language in
        // memory unchanged and no event sent.
        auto conn = state.db->conn();
        if (!conn) return std::unexpected(to_cmd_error(conn.error()));
        if (auto stored = bl_core::settings::set(*conn, state::kLanguageKey, language); !stored)
            return std::unexpected(to_cmd_error(stored.error()));
    }
    {
        std::lock_guard lock(state.lang_pref_mutex);
        state.lang_pref = language;
    }
    Json now = language_state(state);
    app.emit_all(std::string(events::kUiLanguage), now);
    // Has to follow the assignment to lang_pref, because the menus are built in whatever language
    // is current at that time.
    tray::relabel(app);
    return now;
}

std::expected<Json, CmdError> app_onboarding(AppState& state) {
    bool done = false;
    {
        auto conn = state.db->conn();
        if (!conn) return std::unexpected(to_cmd_error(conn.error()));
        auto stored = bl_core::settings::get<bool>(*conn, state::kOnboardingDoneKey);
        if (!stored) {
            support::log::warn(kTarget, "the welcome screen's saved state does not read",
                               {{"error", stored.error().message()}});
            return std::unexpected(CmdError{Code::Internal, "the saved state of the welcome screen could not be read"});
        }
        // A key never written gives an empty optional, which counts as not finished. A value that
        // failed to read has already returned an error, so it is not mistaken for false.
        done = stored->value_or(false);
    }
    // The device probes run after the connection is back, so other commands do not wait on them.
    const bool uinput = bl_platform::uinput::available();
    // pkexec is looked for only when uinput is not available. With no uinput, pkexec present and
    // no portal, offerUinput is true and pasteWorks false; with uinput available, offerUinput is
    // false and pasteWorks true, and neither pkexec nor the portal is asked.
    bool offer = !uinput && bl_platform::uinput::pkexec_available();
    Json j;
    j["done"] = done;
    j["offerUinput"] = offer;
    // Neither road for typing a picked entry: the welcome screen says so and points to the one-time set-up.
    j["pasteWorks"] = uinput || bl_platform::paste::portal_available();
    return j;
}

std::expected<void, CmdError> app_onboarding_finish(AppState& state) {
    auto conn = state.db->conn();
    if (!conn) return std::unexpected(to_cmd_error(conn.error()));
    if (auto stored = bl_core::settings::set(*conn, state::kOnboardingDoneKey, true); !stored)
        return std::unexpected(to_cmd_error(stored.error()));
    return {};
}

}  // namespace

// The descriptors after each handler follow the order of its parameters: app_set_language takes
// the application, the state, then the argument "language".
void register_commands(Dispatcher& dispatcher) {
    auto state = state_param<AppState>;
    dispatcher.add("app_info", Mode::Main, app_info, app_param, state);
    dispatcher.add("app_show", Mode::Main, app_show, app_param, arg<std::string>("target"));
    dispatcher.add("app_quit", Mode::Main, app_quit, app_param);
    dispatcher.add("app_restart", Mode::Main, app_restart);
    dispatcher.add("app_get_language", Mode::Main, app_get_language, state);
    dispatcher.add("app_set_language", Mode::Main, app_set_language, app_param, state, arg<i18n::LangPref>("language"));
    // It asks the desktop portal, which may have to start first: not on the window's thread.
    dispatcher.add("app_onboarding", Mode::Blocking, app_onboarding, state);
    dispatcher.add("app_onboarding_finish", Mode::Main, app_onboarding_finish, state);
}

}  // namespace brimlatch_lib::commands::app
