#pragma once
// Work for the main thread, where the toolkit, the windows and every page delivery live.
#include <functional>

namespace framework {

// Queues f to run on the main thread's event loop and returns at once, also when called from the main thread
// itself (f then runs on a later turn of the loop, never inside the caller). It never waits, so a thread that holds
// a lock can call it without risking a deadlock with the main thread.
void on_main(std::move_only_function<void()> f);

// True on the thread that created the application (the one that runs the event loop).
bool is_main_thread();

}  // namespace framework
