#pragma once
// The commands of the AI tab: the current usage snapshot, a forced refresh, and the three settings (the tray
// ring, the window it tracks, and reading the Claude login). A thin layer over the AI usage service.
#include <expected>
#include <optional>

#include "bl_ai_usage/snapshot.hpp"
#include "brimlatch_lib/commands/cmd_error.hpp"
#include "brimlatch_lib/commands/dispatch.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "support/json.hpp"

namespace brimlatch_lib::commands::ai {

using State = state::AppState;

// Adds the five AI commands with their modes and arguments.
void register_commands(Dispatcher& dispatcher);

std::expected<support::json::Json, CmdError> ai_usage_get(State& state);
// Pool: asks Claude when the forced poll limit allows, always re-reads the local logs.
std::expected<support::json::Json, CmdError> ai_usage_refresh(State& state);
std::expected<void, CmdError> ai_set_tray(State& state, bool enabled);
std::expected<void, CmdError> ai_set_ring(State& state, std::optional<bl_ai_usage::RingChoice> choice);
std::expected<void, CmdError> ai_set_claude_keychain(State& state, bool on);

}  // namespace brimlatch_lib::commands::ai
