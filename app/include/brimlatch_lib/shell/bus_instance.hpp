#pragma once
// The second hand-over channel, over the session bus: it catches a start whose socket connect failed while an
// instance runs (the socket file removed, another runtime folder), so that start never becomes a second instance
// on the same database.
#include <span>
#include <string>

#include "framework/app.hpp"

namespace brimlatch_lib::shell::ipc {

// Owns the bus name for this process, or hands the words to the instance that owns it. True when that instance
// took them and this start ends. Without a session bus the socket stays the only channel.
bool hand_over_on_bus(framework::App& app, std::span<const std::string> args);

// The first step of quitting, on any thread: the socket and the bus name go, so that a later start becomes the
// next instance instead of handing its words to this ending one.
void stop_hand_overs(framework::App& app);

// The warning of a start without the bus channel. The hand-over runs before the log file is open, so set-up
// writes it once the log is there.
void log_bus_warning(framework::App& app);

}  // namespace brimlatch_lib::shell::ipc
