#pragma once
// A plain error message in a window of its own, for a failure that leaves the program no window to say it in.
#include <string_view>

namespace framework {

// Main thread, once the toolkit has started. Shows the message with a Close button and returns when the user
// closes it.
void show_error_dialog(std::string_view title, std::string_view headline, std::string_view details);

}  // namespace framework
