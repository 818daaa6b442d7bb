/*
 * Builds an I/O error from an errno value, with text such as "open: No such file or directory (os
 * error 2)".
 */
#include "brimlatch_lib/shell/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace brimlatch_lib::shell {

Error Error::io(std::string_view what, int errno_value) {
    return {Kind::Io,
            fmt::format("{}: {} (os error {})", what, std::strerror(errno_value), errno_value),
            errno_value,
            {},
            {}};
}

}  // namespace brimlatch_lib::shell
