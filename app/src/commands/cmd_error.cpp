/*
 * Turns failures into an object with a short code word and a readable message. The convert
 * functions map errors of the core store and the platform library to a CmdError, whose to_json
 * spells the code through code_text and passes the message on unchanged.
 */
#include "brimlatch_lib/commands/cmd_error.hpp"

namespace brimlatch_lib::commands {

std::string_view code_text(Code code) {
    switch (code) {
        case Code::Internal: return "internal";
        case Code::Invalid: return "invalid";
        case Code::NotFound: return "not_found";
        case Code::PermissionDenied: return "permission_denied";
        case Code::Unsupported: return "unsupported";
        case Code::Cancelled: return "cancelled";
        case Code::Failed: return "failed";
        case Code::Network: return "network";
        case Code::Auth: return "auth";
        case Code::WrongSecret: return "wrong_secret";
        case Code::AlreadyInitialized: return "already_initialized";
        case Code::NotInitialized: return "not_initialized";
        case Code::Keyring: return "keyring";
        case Code::Hotkey: return "hotkey";
        case Code::Missing: return "missing";
        case Code::Autostart: return "autostart";
        case Code::PasteFailed: return "paste_failed";
        case Code::Uinput: return "uinput";
        case Code::UpdateFailed: return "update_failed";
    }
    // Reached only by a value outside the listed enumerators, such as one made by a cast. The
    // switch has no default, so compilers that check enum switches can warn when a new code is
    // left out.
    return "internal";
}

support::json::Json CmdError::to_json() const {
    support::json::Json out = support::json::Json::object();
    out["code"] = std::string(code_text(code));
    out["message"] = message;
    return out;
}

// Every failure of the core store is the program's own fault, never the user's input.
CmdError CmdErrorFrom<bl_core::Error>::convert(const bl_core::Error& error) {
    return {Code::Internal, error.message()};
}

// Only the Uinput kind keeps its own code; the other kinds all become internal and differ by
// message alone.
CmdError CmdErrorFrom<bl_platform::Error>::convert(const bl_platform::Error& error) {
    if (error.kind == bl_platform::Error::Kind::Uinput) return {Code::Uinput, error.message()};
    return {Code::Internal, error.message()};
}

}  // namespace brimlatch_lib::commands
