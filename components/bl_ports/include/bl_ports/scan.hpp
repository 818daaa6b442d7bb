#pragma once
// One row per port and owner with the container that publishes the port, and signals to owner processes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bl_ports/docker.hpp"
#include "bl_ports/linux.hpp"

namespace bl_ports {

struct PortEntry {
    std::uint16_t port = 0;
    std::vector<std::string> addrs;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> process;
    std::optional<std::string> cmdline;
    std::optional<std::string> user;
    std::optional<docker::Container> container;
    bool owner_hidden = false;  // as the socket's

    support::json::Json to_json() const;
};

// Folds sockets into rows: ordered by port, then owner-less rows by user, then rows by pid.
std::vector<PortEntry> fold(const std::vector<linux::Socket>& sockets,
                            const std::map<std::uint16_t, docker::Container>& containers);

// The rows, and whether the container engine failed to answer within the patience: the rows do not wait longer.
struct Ports {
    std::vector<PortEntry> rows;
    bool engine_silent = false;

    support::json::Json to_json() const;
};
constexpr std::chrono::milliseconds engine_patience{1000};
Result<Ports> scan(std::chrono::milliseconds engine_patience = bl_ports::engine_patience);
// SIGKILL when force, else SIGTERM. Refuses pids 0, 1, our own and those the kernel would read as a group.
Result<void> kill(std::uint32_t pid, bool force);
bool is_alive(std::uint32_t pid);

}  // namespace bl_ports
