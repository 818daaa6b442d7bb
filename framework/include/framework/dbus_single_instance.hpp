#pragma once
// The single-instance plugin over the session bus: the instance owns a well-known name derived from the
// application identifier, and a later start that finds the name owned sends its argument list and working folder
// to the owner with one method call, then ends.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/outcome.hpp"

#include "framework/plugins.hpp"

namespace framework {

// "<identifier>.SingleInstance" on the session bus.
std::string single_instance_bus_name(std::string_view identifier);

// The most that one start's call may carry: its argument list (the program name included), and the whole call's
// bytes (the working folder included). A call beyond them is refused before its words are copied.
struct HandOverLimits {
    std::size_t max_args;
    std::size_t max_bytes;
};

// start fails without a session bus, or when the owner of the name does not take the call.
std::shared_ptr<plugins::SingleInstance> dbus_single_instance(std::string identifier, HandOverLimits limits);

// Hands a start's full argument list and working folder to the instance that owns the name, without becoming one:
// false when no instance owns it (or there is no session bus), an error when the owner does not take the call.
support::Outcome<bool> forward_to_instance(std::string_view identifier, const std::vector<std::string>& args,
                                           const std::string& cwd);

}  // namespace framework
