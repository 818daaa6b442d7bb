#pragma once

namespace brimlatch_lib::shell {

// The eight things a user can bring up. The order is the numbering of every table indexed by target.
enum class Target { Notes, QuickNote, Clipboard, Ports, Ai, Versions, System, Main };

}  // namespace brimlatch_lib::shell
