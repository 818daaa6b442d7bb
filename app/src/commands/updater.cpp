#include "brimlatch_lib/commands/updater.hpp"

#include "brimlatch_lib/services/updater.hpp"

namespace brimlatch_lib::commands::updater {

namespace {

namespace service = services::updater;

std::expected<Json, CmdError> update_status(framework::App& app) { return service::to_json(service::info(app)); }

// The check's outcome is in the reply's status; while another check or an install runs, that status comes back.
std::expected<Json, CmdError> update_check(framework::App& app) {
    service::check(app);
    return service::to_json(service::info(app));
}

// On success the program restarts before it can answer.
std::expected<void, CmdError> update_install(framework::App& app) {
    return std::unexpected(CmdError{Code::UpdateFailed, service::install(app)});
}

std::expected<Json, bl_core::Error> update_set_auto(framework::App& app, bool enabled) {
    if (auto stored = service::set_auto_check(app, enabled); !stored) return std::unexpected(stored.error());
    return service::to_json(service::info(app));
}

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    dispatcher.add("update_status", Mode::Main, update_status, app_param);
    dispatcher.add("update_check", Mode::Task, update_check, app_param);
    dispatcher.add("update_install", Mode::Task, update_install, app_param);
    dispatcher.add("update_set_auto", Mode::Main, update_set_auto, app_param, arg<bool>("enabled"));
}

}  // namespace brimlatch_lib::commands::updater
