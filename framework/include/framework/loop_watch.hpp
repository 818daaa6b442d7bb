#pragma once
// The watchdog of the main loop. Every turn whose work holds the loop longer than `slow_turn` is logged at debug
// level under "framework::loop" with what ran in it (the commands and callbacks that named themselves), its length
// and whether a page was loading for the first time then; tests and the end-to-end runs turn that target on and
// fail on a held loop, so a wait that creeps onto the main thread is seen where it was added.
#include <chrono>
#include <source_location>
#include <string>

namespace framework::loop_watch {

inline constexpr std::chrono::milliseconds slow_turn{100};
inline constexpr std::string_view log_target = "framework::loop";

// Times the turns of the main loop from now on; a second call does nothing. Call it on the main thread.
void install();

// Names work of the current turn in its log line, when called on the main thread.
void running(std::string what);

// "framework/src/window.cpp:98": a place in our code that set up work, as the watchdog names it.
std::string place(const std::source_location& where);

// A page's first load, from its request until it has loaded or failed: the turns it spans may take longer, and
// their log line says so.
void first_load_begins();
void first_load_ends();

}  // namespace framework::loop_watch
