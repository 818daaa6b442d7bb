/*
 * Turns an errno value into text; a message already held in `said` wins over the context and
 * system text.
 */
#include "support/os_error.hpp"

#include <cerrno>
#include <system_error>

namespace support {

std::string OsError::text() const { return std::system_category().message(code); }

std::string OsError::message() const {
    if (!said.empty()) return said;
    return context.empty() ? text() : context + ": " + text();
}

bool OsError::not_found() const { return code == ENOENT; }

}  // namespace support
