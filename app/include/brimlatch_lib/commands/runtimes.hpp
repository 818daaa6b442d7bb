#pragma once
// The commands of the versions tab: the scan of the languages, the installable versions and updates, the
// version-change jobs and their cancel, the shell start-up block and the prompt hook, the folder picker and the
// per-project pins. A thin layer over the runtimes service and the detected system.
#include <expected>
#include <optional>
#include <string>

#include "bl_runtimes/error.hpp"
#include "brimlatch_lib/commands/cmd_error.hpp"
#include "brimlatch_lib/commands/dispatch.hpp"
#include "brimlatch_lib/services/runtimes.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "framework/app.hpp"
#include "support/json.hpp"

namespace brimlatch_lib::commands {

template <>
struct CmdErrorFrom<bl_runtimes::Error> {
    static CmdError convert(const bl_runtimes::Error& error);
};

namespace runtimes {

using support::json::Json;
using services::runtimes::JobState;
using State = state::AppState;

// Adds the fifteen runtimes commands with their modes and arguments.
void register_commands(Dispatcher& dispatcher);

std::expected<void, CmdError> runtimes_run(framework::App& app, State& state, std::string lang, std::string action,
                                           std::string version);
std::expected<void, bl_runtimes::Error> runtimes_upgrade(framework::App& app, State& state, std::string lang,
                                                         std::string from, std::string to);
std::expected<void, CmdError> runtimes_cancel(State& state);
std::expected<std::optional<JobState>, CmdError> runtimes_job(State& state);
std::expected<Json, CmdError> runtimes_scan(State& state, bool force);
std::expected<services::runtimes::AvailableList, bl_runtimes::Error> runtimes_available(State& state, std::string lang);
std::expected<Json, CmdError> runtimes_updates(State& state);
std::expected<Json, bl_runtimes::Error> runtimes_shell_fix(State& state, std::string lang);
std::expected<Json, bl_runtimes::Error> runtimes_shell_apply(State& state, std::string lang);
std::expected<bool, bl_runtimes::Error> runtimes_shell_undo(State& state);
std::expected<std::optional<std::string>, CmdError> runtimes_pick_folder(framework::App& app);
std::expected<Json, CmdError> runtimes_auto_apply(State& state);
std::expected<Json, bl_runtimes::Error> runtimes_set_auto_apply(State& state, bool on);
std::expected<Json, bl_runtimes::Error> runtimes_project_get(State& state, std::string dir, std::string lang);
std::expected<std::string, bl_runtimes::Error> runtimes_project_set(State& state, std::string dir, std::string lang,
                                                                    std::string version);

}  // namespace runtimes
}  // namespace brimlatch_lib::commands
