/*
 * Reads, changes, checks and suspends the global hotkeys. A change builds a new configuration from
 * the shared one and goes through apply, which registers it with the desktop, stores it in the
 * database and then replaces the copy in the state. Checking tries a change without keeping it.
 * Suspending leaves the configuration alone, so resuming can register it again.
 */
#include "brimlatch_lib/commands/hotkeys.hpp"

#include <string>
#include <vector>

#include "bl_core/error.hpp"
#include "bl_core/settings.hpp"
#include "bl_platform/accel.hpp"
#include "bl_platform/gnome.hpp"
#include "brimlatch_lib/services/hotkeys.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/windows/target.hpp"
#include "support/log.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::commands::hotkeys {

namespace {

using state::AppState;
using services::hotkeys::HotkeyConfig;
using windows::Target;

constexpr std::string_view kTarget = "brimlatch_lib::commands::hotkeys";

// The configuration mutex is held for these copies and replacements only, never while the desktop, the GNOME
// settings or the database is asked something, so a slow registration never stalls another command.
HotkeyConfig current(AppState& state) {
    // The return value is copied while the lock is still held, so callers work on a snapshot that
    // a later change does not touch.
    std::lock_guard lock(state.hotkeys_mutex);
    return state.hotkeys;
}

// Only the four hotkey targets are accepted, under any of their command-line words.
std::expected<Target, CmdError> hotkey_target(std::string_view text) {
    auto target = windows::parse_target(text);
    if (target) {
        // A word can name a valid window target that has no hotkey, so parsing alone is not
        // enough; both cases end in the same Invalid error.
        for (Target t : services::hotkeys::kHotkeyTargets)
            if (t == *target) return t;
    }
    return std::unexpected(CmdError{Code::Invalid, "unknown hotkey target " + bl_core::quoted(text)});
}

// Registered first: the state and the store take the new configuration only once the desktop has it.
std::expected<Json, CmdError> apply(framework::App& app, AppState& state, HotkeyConfig next) {
    if (auto registered = services::hotkeys::register_hotkeys(app, state.strategy, next); !registered)
        return std::unexpected(CmdError{Code::Hotkey, std::move(registered.error())});
    {
        // The block ends the connection's life before the mutex below is taken, so apply does not
        // hold the two together.
        auto conn = state.db->conn();
        if (!conn) return std::unexpected(to_cmd_error(conn.error()));
        if (auto stored = bl_core::settings::set(*conn, services::hotkeys::kHotkeysKey, next); !stored)
            return std::unexpected(to_cmd_error(stored.error()));
    }
    {
        std::lock_guard lock(state.hotkeys_mutex);
        state.hotkeys = next;
    }
    support::log::info(kTarget, "hotkeys updated", {{"next", next.debug()}});
    return support::json::Codec<HotkeyConfig>::encode(next);
}

std::expected<Json, CmdError> hotkeys_get(AppState& state) {
    Json j = Json::object();
    j["config"] = support::json::Codec<HotkeyConfig>::encode(current(state));
    // The mutex covers the configuration only; the strategy is read without it and is not changed
    // by these commands.
    j["strategy"] = std::string(bl_platform::session::name(state.strategy));
    return j;
}

std::expected<Json, CmdError> hotkeys_set(framework::App& app, AppState& state, std::string target, std::string accel) {
    auto t = hotkey_target(target);
    if (!t) return std::unexpected(t.error());
    // Declared outside the block so that the result outlives the lock. The with call yields a
    // changed configuration or an error and the shared one is not assigned here, so a refused
    // accelerator leaves the desktop, the store and the state as they were.
    support::Outcome<HotkeyConfig> next;
    {
        std::lock_guard lock(state.hotkeys_mutex);
        next = state.hotkeys.with(*t, accel);
    }
    if (!next) return std::unexpected(CmdError{Code::Invalid, std::move(next.error())});
    return apply(app, state, std::move(*next));
}

// The default configuration takes the same road as an edited one, so a reset can also fail at
// registration or storing.
std::expected<Json, CmdError> hotkeys_reset(framework::App& app, AppState& state) {
    return apply(app, state, HotkeyConfig{});
}

// An unknown target fails the command, but an accelerator that cannot be used is a normal reply
// with its reason in the error field, so a page can show it beside the input.
std::expected<Json, CmdError> hotkeys_check(AppState& state, std::string target, std::string accel) {
    auto t = hotkey_target(target);
    if (!t) return std::unexpected(t.error());
    Json reply = Json::object();
    auto parsed = bl_platform::accel::from_str(accel);
    if (!parsed) {
        // With nothing parsed there is no normal form, so the text goes back as it was typed, and
        // conflicts cannot be looked up.
        reply["normalized"] = accel;
        reply["error"] = parsed.error().message();
        reply["conflicts"] = Json::array();
        reply["inputMethodWarning"] = false;
        return reply;
    }
    // A trial on a temporary copy: only its success or error text is used below, and nothing is
    // registered or stored.
    auto usable = current(state).with(*t, accel);
    std::vector<std::string> conflicts;
    // Reported even when the text cannot be saved, so the user learns every reason at once.
    if (state.strategy == bl_platform::session::HotkeyStrategy::GnomeKeybinding) {
        bl_platform::gnome::GsettingsGio settings;
        conflicts = bl_platform::gnome::GnomeKeybindings(settings).conflicts(*parsed);
    }
    reply["normalized"] = bl_platform::accel::to_string(*parsed);
    reply["error"] = usable ? Json(nullptr) : Json(usable.error());
    reply["conflicts"] = conflicts;
    // True when Super is held without Ctrl or Alt: Super+Space gives true, Ctrl+Super+Space gives
    // false. This is a warning only and does not set the error field.
    reply["inputMethodWarning"] = parsed->super && !parsed->ctrl && !parsed->alt;
    return reply;
}

std::expected<void, CmdError> hotkeys_suspend(framework::App& app, AppState& state) {
    services::hotkeys::unregister_hotkeys(app, state.strategy);
    return {};
}

std::expected<void, CmdError> hotkeys_resume(framework::App& app, AppState& state) {
    // Uses the configuration held now, not one remembered at suspension, so a change applied in
    // between is what gets registered.
    if (auto registered = services::hotkeys::register_hotkeys(app, state.strategy, current(state)); !registered)
        return std::unexpected(CmdError{Code::Hotkey, std::move(registered.error())});
    return {};
}

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    auto state = state_param<AppState>;
    dispatcher.add("hotkeys_get", Mode::Main, hotkeys_get, state);
    dispatcher.add("hotkeys_set", Mode::Main, hotkeys_set, app_param, state, arg<std::string>("target"),
                   arg<std::string>("accel"));
    dispatcher.add("hotkeys_reset", Mode::Main, hotkeys_reset, app_param, state);
    dispatcher.add("hotkeys_check", Mode::Blocking, hotkeys_check, state, arg<std::string>("target"),
                   arg<std::string>("accel"));
    dispatcher.add("hotkeys_suspend", Mode::Blocking, hotkeys_suspend, app_param, state);
    dispatcher.add("hotkeys_resume", Mode::Blocking, hotkeys_resume, app_param, state);
}

}  // namespace brimlatch_lib::commands::hotkeys
