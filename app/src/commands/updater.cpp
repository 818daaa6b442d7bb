#include "brimlatch_lib/commands/updater.hpp"

#include "brimlatch_lib/services/updater.hpp"
#include "brimlatch_lib/state/app_state.hpp"

namespace brimlatch_lib::commands::updater {

namespace {

namespace service = services::updater;

using state::AppState;

std::expected<Json, CmdError> update_status(AppState& state) { return service::to_json(service::info(state.updater)); }

// The check's outcome is in the reply's status; while another check or an install runs, that status comes back.
std::expected<Json, CmdError> update_check(framework::App& app, AppState& state) {
    service::check(app, state.updater);
    return service::to_json(service::info(state.updater));
}

// On success the program restarts before it can answer.
std::expected<void, CmdError> update_install(framework::App& app, AppState& state) {
    return std::unexpected(CmdError{Code::UpdateFailed, service::install(app, state.updater)});
}

std::expected<Json, bl_core::Error> update_set_auto(framework::App& app, AppState& state, bool enabled) {
    if (auto stored = service::set_auto_check(app, state.updater, *state.db, enabled); !stored)
        return std::unexpected(stored.error());
    return service::to_json(service::info(state.updater));
}

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    auto state = state_param<AppState>;
    dispatcher.add("update_status", Mode::Main, update_status, state);
    dispatcher.add("update_check", Mode::Worker, update_check, app_param, state);
    dispatcher.add("update_install", Mode::Worker, update_install, app_param, state);
    dispatcher.add("update_set_auto", Mode::Main, update_set_auto, app_param, state, arg<bool>("enabled"));
}

}  // namespace brimlatch_lib::commands::updater
