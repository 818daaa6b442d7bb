/*
 * Gathers the commands of the separate groups into one dispatcher by calling each group's own
 * register function in turn.
 */
#include "brimlatch_lib/commands/registry.hpp"

#include "brimlatch_lib/commands/ai.hpp"
#include "brimlatch_lib/commands/app.hpp"
#include "brimlatch_lib/commands/autostart.hpp"
#include "brimlatch_lib/commands/clipboard.hpp"
#include "brimlatch_lib/commands/diagnostics.hpp"
#include "brimlatch_lib/commands/hotkeys.hpp"
#include "brimlatch_lib/commands/notes.hpp"
#include "brimlatch_lib/commands/ports.hpp"
#include "brimlatch_lib/commands/runtimes.hpp"
#include "brimlatch_lib/commands/sync.hpp"
#include "brimlatch_lib/commands/sysmon.hpp"
#include "brimlatch_lib/commands/updater.hpp"

namespace brimlatch_lib::commands {

// A new group needs its header included above and its call added here; otherwise this function
// leaves its commands out of the dispatcher. The qualified names resolve to the namespaces nested
// in commands, so sync is the command group and not services::sync.
void register_all(Dispatcher& dispatcher) {
    ai::register_commands(dispatcher);
    app::register_commands(dispatcher);
    autostart::register_commands(dispatcher);
    clipboard::register_commands(dispatcher);
    diagnostics::register_commands(dispatcher);
    hotkeys::register_commands(dispatcher);
    ports::register_commands(dispatcher);
    notes::register_commands(dispatcher);
    runtimes::register_commands(dispatcher);
    sync::register_commands(dispatcher);
    sysmon::register_commands(dispatcher);
    updater::register_commands(dispatcher);
}

}  // namespace brimlatch_lib::commands
