#pragma once
// Start at login as the welcome screen and the settings tab switch it: the framework's start-at-login service,
// asked and changed on the main thread.
#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands::autostart {

// Adds app_autostart_get and app_autostart_set.
void register_commands(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands::autostart
