#pragma once
// Other processes as /proc shows them. A process can end between listing /proc and reading its files: it is then
// simply not there, never an error.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support::testing {

// Every process /proc lists now.
std::vector<pid_t> running_processes();

// The processes whose parent is `parent`, with their names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent);

// The real user of the process; none once it is gone.
std::optional<uid_t> process_uid(pid_t pid);

}  // namespace support::testing
