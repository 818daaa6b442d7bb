#pragma once
// The update commands: the status, a check, the install with its restart, and the switch of automatic checks.
#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands::updater {

// Adds update_status, update_check, update_install and update_set_auto.
void register_commands(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands::updater
