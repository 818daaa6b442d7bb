#pragma once
// Other processes as /proc shows them. A process can end between listing /proc and reading its files: it is then
// simply not there, never an error.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support::testing {

struct ProcessStat {
    std::string name;  // as the kernel keeps it, at most 15 bytes
    char state = 0;    // 'Z' for one that ended and waits to be reaped
    pid_t parent = 0;
    unsigned long long cpu_ticks = 0;  // processor time used so far, user and system, in clock ticks
};

// Every process /proc lists now.
std::vector<pid_t> running_processes();

// None once the process is gone.
std::optional<ProcessStat> process_stat(pid_t pid);

// The processes whose parent is `parent`, with their names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent);

// The real user of the process; none once it is gone.
std::optional<uid_t> process_uid(pid_t pid);

}  // namespace support::testing
