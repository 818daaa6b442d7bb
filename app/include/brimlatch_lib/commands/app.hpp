#pragma once
// The commands of the page frame, the welcome screen and the settings tab about the application itself: what it
// is and where it runs, bringing a window up, quitting, the UI language and the onboarding flag.
#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands::app {

// Adds app_info, app_show, app_quit, app_restart, app_get_language, app_set_language, app_onboarding and app_onboarding_finish.
void register_commands(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands::app
