#pragma once
// The sync commands: turn sync on with a new account, join one with a sync code, unlock a device whose data key
// is missing, check a code, turn sync off, show the code, read the status and ask for a pass. They change only
// the stored configuration, the secrets and the local sync state; the sync thread picks the change up.
#include <expected>
#include <string>

#include "bl_sync/error.hpp"
#include "brimlatch_lib/commands/cmd_error.hpp"
#include "brimlatch_lib/commands/dispatch.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "framework/app.hpp"
#include "support/json.hpp"

namespace brimlatch_lib::commands {

template <>
struct CmdErrorFrom<bl_sync::Error> {
    static CmdError convert(const bl_sync::Error& error);
};

namespace sync {

using support::json::Json;
using State = state::AppState;

// Adds the eight sync commands with their modes and arguments.
void register_commands(Dispatcher& dispatcher);

// {"syncCode", "recoveryKey"}: shown once; the recovery key is stored nowhere.
std::expected<Json, CmdError> sync_enable(framework::App& app, State& state, std::string passphrase);
std::expected<void, CmdError> sync_join(framework::App& app, State& state, std::string code, std::string secret);
std::expected<void, CmdError> sync_unlock(framework::App& app, State& state, std::string secret);
std::expected<void, CmdError> sync_check_code(std::string code);
std::expected<void, CmdError> sync_disconnect(framework::App& app, State& state, bool delete_cloud);
std::expected<std::string, CmdError> sync_code(State& state);
std::expected<Json, CmdError> sync_status(State& state);
std::expected<void, CmdError> sync_now(State& state);

}  // namespace sync
}  // namespace brimlatch_lib::commands
