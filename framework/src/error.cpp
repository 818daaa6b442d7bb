/*
 * Puts an Error into words, with `detail` set into the text for every kind except NotRunning.
 */
#include "framework/error.hpp"

#include <fmt/format.h>

namespace framework {

std::string Error::message() const {
    switch (kind) {
        case Kind::Init: return fmt::format("failed to start the window toolkit: {}", detail);
        case Kind::DuplicateLabel: return fmt::format("a window with the label `{}` already exists", detail);
        case Kind::NoWindow: return fmt::format("window not found: {}", detail);
        case Kind::NotRunning: return "the event loop is not running";
        case Kind::Setup: return fmt::format("Failed to setup app: {}", detail);
        case Kind::Shortcuts: return fmt::format("global shortcuts are not available: {}", detail);
    }
    // The switch has no default, so the compiler can warn about a forgotten kind; only a value
    // outside the list gets here.
    return {};
}

}  // namespace framework
