#pragma once
// Listening TCP sockets from the kernel's socket tables, joined with the process that holds each one open.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_ports/error.hpp"

namespace bl_ports {

struct IpAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

    // Dotted decimal, or RFC 5952 for IPv6 (lower case, the longest run of two or more zero groups as "::").
    std::string text() const;
    bool operator==(const IpAddr&) const = default;
};

namespace linux {

struct RawSocket {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    std::uint16_t port = 0;
    IpAddr addr;
    bool operator==(const RawSocket&) const = default;
};

struct Socket {
    std::optional<std::string> process;
    std::optional<std::string> cmdline;
    std::optional<std::string> user;
    std::optional<std::uint32_t> pid;
    std::uint16_t port = 0;
    IpAddr addr;
    // No process was found and the scan could not look into other users' processes: the owner may be one of
    // those. For root a socket without a process is held by none it can see.
    bool owner_hidden = false;
};

// Where the tables are read; tests point these at fixtures.
struct ProcPaths {
    std::filesystem::path proc = "/proc";
    std::filesystem::path passwd = "/etc/passwd";
};

Result<std::vector<Socket>> listening_sockets(const ProcPaths& paths = {});
std::optional<RawSocket> parse_table(std::string_view line);
std::optional<IpAddr> parse_addr(std::string_view hex);
std::map<std::uint32_t, std::string> users(std::string_view passwd);
std::pair<std::optional<std::string>, std::optional<std::string>> process_info(std::uint32_t pid,
                                                                               const ProcPaths& paths = {});

}  // namespace linux
}  // namespace bl_ports
