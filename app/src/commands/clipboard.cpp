#include "brimlatch_lib/commands/clipboard.hpp"

#include <string>

#include "bl_platform/paste.hpp"

namespace brimlatch_lib::commands::clipboard {

namespace {

std::expected<void, CmdError> clipboard_write(framework::App&, std::string text) {
    auto written = bl_platform::paste::write_text(text);
    if (!written) return std::unexpected(CmdError{Code::Internal, written.error().message()});
    return {};
}

std::expected<void, CmdError> clip_accessibility_request() {
    return std::unexpected(CmdError{Code::Unsupported, "only needed on macOS"});
}

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    dispatcher.add("clipboard_write", Mode::Main, clipboard_write, app_param, arg<std::string>("text"));
    dispatcher.add("clip_accessibility_request", Mode::Main, clip_accessibility_request);
}

}  // namespace brimlatch_lib::commands::clipboard
