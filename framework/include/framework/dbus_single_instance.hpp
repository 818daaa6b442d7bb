#pragma once
// The single-instance plugin over the session bus: the instance owns a well-known name derived from the
// application identifier, and a later start that finds the name owned sends its argument list and working folder
// to the owner with one method call, then ends.
#include <memory>
#include <string>

#include "framework/plugins.hpp"

namespace framework {

// "<identifier>.SingleInstance" on the session bus.
std::string single_instance_bus_name(std::string_view identifier);

// start fails without a session bus, or when the owner of the name does not take the call.
std::shared_ptr<plugins::SingleInstance> dbus_single_instance(std::string identifier);

}  // namespace framework
