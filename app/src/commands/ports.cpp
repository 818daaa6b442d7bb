/*
 * Connects the page's port commands to the bl_ports library: scanning, ending a process, checking
 * that one is alive and stopping a container each hand over to one library call. Opening a port
 * goes through the app's URL opener plugin instead. Failures of the library pass through the
 * converter, which picks a command code and keeps the library's message. No state is kept between
 * calls, so the commands need no order.
 */
#include "brimlatch_lib/commands/ports.hpp"

#include <fmt/format.h>

#include "bl_ports/docker.hpp"
#include "bl_ports/scan.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::commands {

namespace {
constexpr std::string_view kTarget = "brimlatch_lib::commands::ports";
}  // namespace

CmdError CmdErrorFrom<bl_ports::Error>::convert(const bl_ports::Error& error) {
    using Kind = bl_ports::Error::Kind;
    // With no default case, a compiler can warn when a new kind lacks a case; until one is added,
    // such a kind goes out as Internal.
    Code code = Code::Internal;
    switch (error.kind) {
        case Kind::Io: code = Code::Internal; break;
        case Kind::PermissionDenied: code = Code::PermissionDenied; break;
        case Kind::NotFound: code = Code::NotFound; break;
        case Kind::Refused: code = Code::Invalid; break;
        case Kind::Message: code = Code::Internal; break;
    }
    return {code, error.message()};
}

namespace ports {

std::expected<support::json::Json, bl_ports::Error> ports_scan() {
    auto found = bl_ports::scan();
    if (!found) return std::unexpected(found.error());
    return found->to_json();
}

std::expected<void, bl_ports::Error> ports_kill(std::uint32_t pid, bool force) {
    // Written before the attempt, so the log shows the request even when the kill then fails.
    support::log::info(kTarget, "kill requested", {{"pid", pid}, {"force", force}});
    return bl_ports::kill(pid, force);
}

std::expected<bool, CmdError> ports_is_alive(std::uint32_t pid) { return bl_ports::is_alive(pid); }

std::expected<void, bl_ports::Error> ports_stop_container(std::string id) {
    support::log::info(kTarget, "container stop requested", {{"id", id}});
    return bl_ports::docker::stop(id);
}

std::expected<void, CmdError> ports_open(framework::App& app, std::uint16_t port) {
    // Only the port comes from the page, so the address is always one of this machine.
    const std::string url = fmt::format("http://localhost:{}", port);
    auto opener = app.plugins().opener;
    if (!opener) return std::unexpected(CmdError{Code::Internal, "no URL opener is installed"});
    auto opened = opener->open_url(url);
    if (!opened) return std::unexpected(CmdError{Code::Internal, opened.error()});
    return {};
}

// The argument descriptors stand in the order of the handler's parameters.
void register_commands(Dispatcher& dispatcher) {
    dispatcher.add("ports_scan", Mode::Blocking, ports_scan);
    dispatcher.add("ports_kill", Mode::Main, ports_kill, arg<std::uint32_t>("pid"), arg<bool>("force"));
    dispatcher.add("ports_is_alive", Mode::Main, ports_is_alive, arg<std::uint32_t>("pid"));
    dispatcher.add("ports_stop_container", Mode::Blocking, ports_stop_container, arg<std::string>("id"));
    dispatcher.add("ports_open", Mode::Main, ports_open, app_param, arg<std::uint16_t>("port"));
}

}  // namespace ports
}  // namespace brimlatch_lib::commands
