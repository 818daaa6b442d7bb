#include "brimlatch_lib/commands/autostart.hpp"

#include <string_view>

#include "support/log.hpp"

namespace brimlatch_lib::commands::autostart {

namespace {

// These are application commands; their log line carries that module's target.
constexpr std::string_view kTarget = "brimlatch_lib::commands::app";

CmdError failed(std::string text) { return {Code::Autostart, std::move(text)}; }

std::expected<framework::plugins::Autostart*, CmdError> service(framework::App& app) {
    auto* autostart = app.plugins().autostart.get();
    if (autostart == nullptr) return std::unexpected(failed("start at login is not available"));
    return autostart;
}

std::expected<bool, CmdError> app_autostart_get(framework::App& app) {
    auto autostart = service(app);
    if (!autostart) return std::unexpected(autostart.error());
    auto on = (*autostart)->is_enabled();
    if (!on) return std::unexpected(failed(std::move(on.error())));
    return *on;
}

// The reply is what the service says after the change, so a page shows the state the desktop really has.
std::expected<bool, CmdError> app_autostart_set(framework::App& app, bool enabled) {
    auto autostart = service(app);
    if (!autostart) return std::unexpected(autostart.error());
    auto changed = enabled ? (*autostart)->enable() : (*autostart)->disable();
    if (!changed) return std::unexpected(failed(std::move(changed.error())));
    support::log::info(kTarget, "autostart", {{"enabled", enabled}});
    return app_autostart_get(app);
}

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    dispatcher.add("app_autostart_get", Mode::Main, app_autostart_get, app_param);
    dispatcher.add("app_autostart_set", Mode::Main, app_autostart_set, app_param, arg<bool>("enabled"));
}

}  // namespace brimlatch_lib::commands::autostart
