#pragma once
// The eight things a user can bring up, and the words that name them on the command line and in app_show.
#include <optional>
#include <string_view>

namespace brimlatch_lib::windows {

// The order is the numbering of every table indexed by target.
enum class Target { Notes, QuickNote, Clipboard, Ports, Ai, Versions, System, Main };

// Exact, case-sensitive: "notes", "note", "quick-note", "quicknote", "capture", ... Anything else is none.
std::optional<Target> parse_target(std::string_view word);
// The variant name: "QuickNote".
std::string_view target_name(Target target);

}  // namespace brimlatch_lib::windows
