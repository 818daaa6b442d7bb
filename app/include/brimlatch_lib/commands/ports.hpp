#pragma once
// The commands of the ports tab: the scan of listening ports, signals to their owner processes, the stop of a
// publishing container and opening a port in the browser.
#include <cstdint>
#include <expected>
#include <string>

#include "bl_ports/error.hpp"
#include "brimlatch_lib/commands/cmd_error.hpp"
#include "brimlatch_lib/commands/dispatch.hpp"
#include "framework/app.hpp"
#include "support/json.hpp"

namespace brimlatch_lib::commands {

// A refused pid is the page's mistake; the other cases carry their own meaning to the page.
template <>
struct CmdErrorFrom<bl_ports::Error> {
    static CmdError convert(const bl_ports::Error& error);
};

namespace ports {

// Adds the five ports commands with their modes and arguments.
void register_commands(Dispatcher& dispatcher);

// Pool: the JSON array of the scan's rows.
std::expected<support::json::Json, bl_ports::Error> ports_scan();
std::expected<void, bl_ports::Error> ports_kill(std::uint32_t pid, bool force);
std::expected<bool, CmdError> ports_is_alive(std::uint32_t pid);
// Pool: asks the container engine to stop the container.
std::expected<void, bl_ports::Error> ports_stop_container(std::string id);
// Opens http://localhost:{port} with the desktop's default handler.
std::expected<void, CmdError> ports_open(framework::App& app, std::uint16_t port);

}  // namespace ports
}  // namespace brimlatch_lib::commands
