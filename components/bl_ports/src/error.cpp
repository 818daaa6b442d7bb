/*
 * Builds and words the errors of this component: an errno becomes its system text as soon as the
 * error is made, while the other kinds keep a pid or a finished text until message() is called.
 */
#include "bl_ports/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace bl_ports {

Error Error::io(int err) { return {Kind::Io, 0, std::strerror(err)}; }

std::string Error::message() const {
    switch (kind) {
        case Kind::Io: return fmt::format("io error: {}", detail);
        case Kind::PermissionDenied: return fmt::format("permission denied: process {} belongs to another user", pid);
        case Kind::NotFound: return fmt::format("process {} not found", pid);
        case Kind::Refused: return fmt::format("refusing to kill process {}", pid);
        case Kind::Message: return detail;
    }
    return {};
}

}  // namespace bl_ports
