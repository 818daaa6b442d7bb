/*
 * Two dispatcher commands put the system monitor held in the application state within reach of the
 * page. Both handlers pass through running() before they dereference the monitor pointer, and both
 * reply with a snapshot as JSON.
 */
#include "brimlatch_lib/commands/sysmon.hpp"

#include "brimlatch_lib/services/sysmon.hpp"
#include "brimlatch_lib/state/app_state.hpp"

namespace brimlatch_lib::commands::sysmon {

namespace {

namespace service = services::sysmon;

// Start-up always builds the service; a state without one is a program fault the page should hear of.
std::expected<void, CmdError> running(const state::AppState& state) {
    if (!state.sysmon) return std::unexpected(CmdError{Code::Internal, "the system monitor is not running"});
    return {};
}

std::expected<Json, CmdError> sysmon_get(state::AppState& state) {
    if (auto ok = running(state); !ok) return std::unexpected(ok.error());
    return state.sysmon->snapshot().to_json();
}

std::expected<Json, CmdError> sysmon_set_tray(framework::App& app, state::AppState& state, bl_sysmon::Shown shown) {
    if (auto ok = running(state); !ok) return std::unexpected(ok.error());
    // A failure from the service is turned into a CmdError before it goes back.
    auto snapshot = service::set_shown(app, *state.sysmon, *state.db, shown);
    if (!snapshot) return std::unexpected(to_cmd_error(snapshot.error()));
    return snapshot->to_json();
}

}  // namespace

// The descriptors after a handler follow the order of its parameters: for sysmon_set_tray that is
// app, state, then the "shown" argument.
void register_commands(Dispatcher& dispatcher) {
    dispatcher.add("sysmon_get", Mode::Blocking, sysmon_get, state_param<state::AppState>);
    dispatcher.add("sysmon_set_tray", Mode::Blocking, sysmon_set_tray, app_param, state_param<state::AppState>,
                   arg<bl_sysmon::Shown>("shown"));
}

}  // namespace brimlatch_lib::commands::sysmon
