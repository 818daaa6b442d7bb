#pragma once
// The second hand-over channel, over the session bus: it catches a start whose socket connect failed while an
// instance runs (the socket file removed, another runtime folder), so that start never becomes a second instance
// on the same database.
#include <chrono>
#include <span>
#include <string>

#include "framework/app.hpp"

namespace brimlatch_lib::shell::ipc {

// The `quit` of a start that no listener answered: waits while another start holds the claim (it is coming up,
// and is the instance to reach once it listens) and hands the words to it, or else to an instance that only the
// bus reaches. The exit code: 0 once an instance took the words or none runs, 1 when one did not take them.
int hand_quit_over(std::span<const std::string> args, std::chrono::steady_clock::duration patience);

// Owns the bus name for this process, or hands the words to the instance that owns it. True when that instance
// took them and this start ends. Without a session bus the socket stays the only channel.
bool hand_over_on_bus(framework::App& app, std::span<const std::string> args);

// The set-up's last step, on the main thread: performs in order the words of the starts that came over the bus
// while it ran, and every later start's at once.
void perform_waiting_hand_overs(framework::App& app);

// The first step of quitting, on any thread: the socket and the bus name go, so that a later start becomes the
// next instance instead of handing its words to this ending one.
void stop_hand_overs(framework::App& app);

// The warning of a start without the bus channel. The hand-over runs before the log file is open, so set-up
// writes it once the log is there.
void log_bus_warning(framework::App& app);

}  // namespace brimlatch_lib::shell::ipc
