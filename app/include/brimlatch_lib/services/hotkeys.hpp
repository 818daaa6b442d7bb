#pragma once
// The registration of the user's hotkeys with the desktop, by the session's strategy.
#include <string>
#include <utility>
#include <vector>

#include "bl_platform/accel.hpp"
#include "bl_platform/session.hpp"
#include "brimlatch_lib/services/hotkey_config.hpp"
#include "brimlatch_lib/windows/target.hpp"
#include "framework/app.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::services::hotkeys {

using bl_platform::session::HotkeyStrategy;

// Makes the desktop deliver exactly the configured hotkeys: through the framework's global-shortcut service,
// as GNOME custom keybindings that run `<this executable> toggle <target>`, or, with no mechanism, by a warning
// only. A field that does not parse fails before anything is changed.
support::Outcome<void> register_hotkeys(framework::App& app, HotkeyStrategy strategy, const HotkeyConfig& config);

// Takes the program's hotkeys away; a failure is logged, never returned.
void unregister_hotkeys(framework::App& app, HotkeyStrategy strategy);

namespace plugin {

// All of the program's shortcuts replaced by these, as one job on the main thread. A press toggles the
// target's window. At the first refused shortcut the ones before it stay and the rest are not tried; the error
// is "<canonical text>: <service's text>".
support::Outcome<void> register_shortcuts(
    framework::App& app, const std::vector<std::pair<windows::Target, bl_platform::accel::Accelerator>>& hotkeys);
support::Outcome<void> unregister_shortcuts(framework::App& app);

}  // namespace plugin

}  // namespace brimlatch_lib::services::hotkeys
