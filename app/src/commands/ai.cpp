/*
 * Answers the pages' AI usage commands by passing each one to the service held in the application
 * state. Every handler goes through service() first, so a state without one gives an Internal
 * error before the database is touched. The two reading commands return the service's snapshot as
 * JSON. The three setters hand the service the state's database along with the new value, and
 * stored() turns a failure from the core into a command error.
 */
#include "brimlatch_lib/commands/ai.hpp"

namespace brimlatch_lib::commands::ai {

namespace {

// Start-up always builds the service; a state without one is a program fault the page should hear of.
std::expected<bl_ai_usage::AiUsageService*, CmdError> service(State& state) {
    if (!state.ai_usage) return std::unexpected(CmdError{Code::Internal, "AI usage is not running"});
    return state.ai_usage.get();
}

std::expected<void, CmdError> stored(const bl_core::Result<void>& done) {
    if (!done) return std::unexpected(to_cmd_error(done.error()));
    return {};
}

}  // namespace

std::expected<support::json::Json, CmdError> ai_usage_get(State& state) {
    auto s = service(state);
    if (!s) return std::unexpected(s.error());
    return (*s)->snapshot().to_json();
}

std::expected<support::json::Json, CmdError> ai_usage_refresh(State& state) {
    auto s = service(state);
    if (!s) return std::unexpected(s.error());
    (*s)->refresh(true);
    // Taken after refresh(true) has returned, so the reply holds what that call left in the
    // service.
    return (*s)->snapshot().to_json();
}

std::expected<void, CmdError> ai_set_tray(State& state, bool enabled) {
    auto s = service(state);
    if (!s) return std::unexpected(s.error());
    return stored((*s)->set_tray_enabled(*state.db, enabled));
}

std::expected<void, CmdError> ai_set_ring(State& state, std::optional<bl_ai_usage::RingChoice> choice) {
    auto s = service(state);
    if (!s) return std::unexpected(s.error());
    // A missing choice is not refused here; it reaches the service as none.
    return stored((*s)->set_ring(*state.db, std::move(choice)));
}

std::expected<void, CmdError> ai_set_claude_keychain(State& state, bool on) {
    auto s = service(state);
    if (!s) return std::unexpected(s.error());
    return stored((*s)->set_claude_keychain(*state.db, on));
}

void register_commands(Dispatcher& dispatcher) {
    dispatcher.add("ai_usage_get", Mode::Main, ai_usage_get, state_param<State>);
    // The one command here outside Mode::Main, since its handler returns only once refresh(true)
    // has.
    dispatcher.add("ai_usage_refresh", Mode::Blocking, ai_usage_refresh, state_param<State>);
    dispatcher.add("ai_set_tray", Mode::Main, ai_set_tray, state_param<State>, arg<bool>("enabled"));
    dispatcher.add("ai_set_ring", Mode::Main, ai_set_ring, state_param<State>,
                   arg<std::optional<bl_ai_usage::RingChoice>>("choice"));
    dispatcher.add("ai_set_claude_keychain", Mode::Main, ai_set_claude_keychain, state_param<State>, arg<bool>("on"));
}

}  // namespace brimlatch_lib::commands::ai
