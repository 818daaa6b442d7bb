#include "bl_ports/scan.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <tuple>

#include <unistd.h>

#include "support/fs.hpp"
#include "support/process.hpp"

namespace bl_ports {

using support::json::Json;

Json PortEntry::to_json() const {
    Json j;
    j["port"] = port;
    j["addrs"] = addrs;
    j["pid"] = support::json::or_null(pid);
    j["process"] = support::json::or_null(process);
    j["cmdline"] = support::json::or_null(cmdline);
    j["user"] = support::json::or_null(user);
    j["container"] = container ? container->to_json() : Json(nullptr);
    j["ownerHidden"] = owner_hidden;
    return j;
}

std::vector<PortEntry> fold(const std::vector<linux::Socket>& sockets,
                            const std::map<std::uint16_t, docker::Container>& containers) {
    // (port, has a pid, user when there is no pid, pid): owner-less rows sort first, by user.
    using Key = std::tuple<std::uint16_t, bool, std::string, std::uint32_t>;
    std::map<Key, PortEntry> rows;
    for (const auto& s : sockets) {
        Key key{s.port, s.pid.has_value(), s.pid ? std::string() : s.user.value_or(""), s.pid.value_or(0)};
        auto [it, fresh] = rows.try_emplace(key);
        PortEntry& row = it->second;
        if (fresh) {
            row.port = s.port;
            row.pid = s.pid;
            row.process = s.process;
            row.cmdline = s.cmdline;
            row.user = s.user;
            row.owner_hidden = s.owner_hidden;
        }
        auto text = s.addr.text();
        if (std::ranges::find(row.addrs, text) == row.addrs.end()) row.addrs.push_back(std::move(text));
    }
    std::vector<PortEntry> out;
    out.reserve(rows.size());
    for (auto& [key, row] : rows) {
        if (auto c = containers.find(row.port); c != containers.end()) row.container = c->second;
        out.push_back(std::move(row));
    }
    return out;
}

Json Ports::to_json() const {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(row.to_json());
    Json j;
    j["ports"] = std::move(list);
    j["engineSilent"] = engine_silent;
    return j;
}

Result<Ports> scan(std::chrono::milliseconds engine_patience) {
    auto sockets = linux::listening_sockets();
    if (!sockets) return std::unexpected(sockets.error());
    auto engine = docker::containers_within(engine_patience);
    return Ports{fold(*sockets, engine.by_port), engine.silent};
}

namespace {
// kill() reads pids above INT32_MAX as negative, that is as a process group or every process.
bool signalable(std::uint32_t pid) {
    return pid > 1 && pid <= 2147483647u && pid != static_cast<std::uint32_t>(::getpid());
}
}  // namespace

Result<void> kill(std::uint32_t pid, bool force) {
    if (!signalable(pid)) return std::unexpected(Error{Error::Kind::Refused, pid, {}});
    auto sent = support::process::signal_process(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM);
    if (sent) return {};
    const int err = sent.error().code;
    if (err == EPERM) return std::unexpected(Error{Error::Kind::PermissionDenied, pid, {}});
    if (err == ESRCH) return std::unexpected(Error{Error::Kind::NotFound, pid, {}});
    return std::unexpected(Error::io(err));
}

namespace {
// A process that has exited but that its parent has not reaped yet still takes signals; its state says it is gone.
bool exited(std::uint32_t pid) {
    auto stat = support::process::read_stat(static_cast<pid_t>(pid));
    return stat && (stat->state == 'Z' || stat->state == 'X');
}
}  // namespace

bool is_alive(std::uint32_t pid) {
    // Without the range check, pid 0 and 4294967295 would ask kill(0) and kill(-1) and always answer alive.
    if (pid == 0 || pid > 2147483647u) return false;
    auto asked = support::process::signal_process(static_cast<pid_t>(pid), 0);
    return (asked || asked.error().code == EPERM) && !exited(pid);
}

}  // namespace bl_ports
