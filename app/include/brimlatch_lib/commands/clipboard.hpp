#pragma once
// The clipboard commands: writing a text to the system clipboard, and the accessibility request, which has no
// work to do on this platform.
#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands::clipboard {

// Adds clipboard_write and clip_accessibility_request.
void register_commands(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands::clipboard
