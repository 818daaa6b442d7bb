#pragma once
// The commands of the system tab: the current load with the tray's choice, and a new choice.
#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands::sysmon {

// Adds sysmon_get and sysmon_set_tray, both on the blocking pool: a sample may wait for the sampler's spacing.
void register_commands(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands::sysmon
