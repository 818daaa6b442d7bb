/*
 * Answers questions about running processes from the /proc tree: which exist, which have a given
 * parent, and which user one runs as. Each call reads afresh, so an answer can be out of date once
 * it returns.
 */
#include "support/testing/processes.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "support/fs.hpp"
#include "support/process.hpp"

namespace support::testing {

namespace {

constexpr std::size_t kProcFileLimit = 64 * 1024;

// from_chars must use up the whole name, so "self" or "12ab" gives nothing, and a number too large
// for pid_t is dropped through ec.
std::optional<pid_t> pid_of(const std::string& name) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return pid;
}

}  // namespace

std::vector<pid_t> running_processes() {
    std::vector<pid_t> out;
    std::error_code ec;
    // The error_code forms keep the walk from throwing: a failure ends the loop, and the pids
    // gathered so far are returned.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec))
        if (auto pid = pid_of(it->path().filename().string())) out.push_back(*pid);
    return out;
}

std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> out;
    // A process may end between the listing and read_stat(); it then has no stat and is skipped.
    for (pid_t pid : running_processes())
        if (auto stat = process::read_stat(pid); stat && stat->parent == parent) out.emplace_back(pid, stat->name);
    return out;
}

std::optional<uid_t> process_uid(pid_t pid) {
    auto text = fs::read_file("/proc/" + std::to_string(pid) + "/status", kProcFileLimit);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        unsigned uid = 0;
        // The blank in the format matches the tab after "Uid:", and %u takes the first number on
        // the line, the real user id.
        if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace support::testing
