#pragma once
// The hotkey commands of the settings panel and the welcome screen: read, check, change and restore the hotkeys,
// and take them away from the desktop while the user records a new one.
#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands::hotkeys {

// Adds hotkeys_get, hotkeys_set and hotkeys_reset (main thread) and hotkeys_check, hotkeys_suspend and
// hotkeys_resume (blocking pool: a check under GNOME and a registration may run child processes).
void register_commands(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands::hotkeys
