#pragma once
// The global-shortcut service on X11. It grabs each combination on the root window of its own connection to the
// display named by DISPLAY, for every keycode that carries the key and for every combination of CapsLock,
// NumLock and ScrollLock, so a shortcut works whatever locks are on. Alt and Super are the modifiers the
// keyboard map gives them. A combination another client holds is refused as a whole; a keymap change grabs every
// shortcut again. Key events come through the main thread's event loop; a key held down is one press (the
// server's auto-repeat is told apart).
//
// Calls on the main thread run at once; from any other thread they are carried to the main thread while the
// caller waits, so they fail when no event loop turns.
#include <memory>

#include "framework/error.hpp"
#include "framework/plugins.hpp"

namespace framework {

// Main thread. Fails when the display cannot be reached or has no keyboard map to read.
Result<std::shared_ptr<plugins::GlobalShortcuts>> x11_global_shortcuts();

}  // namespace framework
