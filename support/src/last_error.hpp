#pragma once
// errno as an OsError, for the wrappers of this folder only.
#include <cerrno>
#include <string>

#include "support/os_error.hpp"

namespace support {

inline OsError last_os_error(std::string context) { return OsError{std::move(context), errno}; }

}  // namespace support
