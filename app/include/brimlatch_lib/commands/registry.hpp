#pragma once
// Every command the program registers, in one place: start-up installs exactly these, and the tests that hold
// the pages to the core read the same list.
#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands {

void register_all(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands
