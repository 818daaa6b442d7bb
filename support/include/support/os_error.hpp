#pragma once
// The failure of a system call, as every wrapper in support/ returns it: what was being done and the system's
// error number. Code outside support/ reads the number from here, never from errno.
#include <expected>
#include <string>

namespace support {

struct OsError {
    std::string context;  // a program name, "poll", "open /some/path", ...
    int code = 0;
    // What a user reads where the system's wording would mislead ("~/.bashrc is not a regular file"); text()
    // still gives the system's own, for the log.
    std::string said = {};

    // The system's own wording of `code`, such as "No such file or directory".
    std::string text() const;
    // `said` when set, else "{context}: {text}", or the text alone without a context.
    std::string message() const;
    // The file or folder named does not exist.
    bool not_found() const;
};
template <class T>
using OsResult = std::expected<T, OsError>;

}  // namespace support
