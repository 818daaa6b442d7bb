#pragma once
// The error of every command: a machine code from a closed list and an English message. Pages decide by the
// code and show the message as it comes.
#include <string>
#include <string_view>

#include "bl_core/error.hpp"
#include "bl_platform/error.hpp"
#include "support/json.hpp"

namespace brimlatch_lib::commands {

enum class Code {
    Internal,
    Invalid,
    NotFound,
    PermissionDenied,
    Unsupported,
    Cancelled,
    Failed,
    Network,
    Auth,
    WrongSecret,
    AlreadyInitialized,
    NotInitialized,
    Keyring,  // the desktop secret store failed while a sync command stored or deleted a credential
    Hotkey,
    Missing,
    Autostart,
    PasteFailed,
    Uinput,
    UpdateFailed,
};

// "internal", "not_found", ...
std::string_view code_text(Code code);

struct CmdError {
    Code code;
    std::string message;

    // {"code": ..., "message": ...}, in that order and nothing else: the value a failed call rejects with.
    support::json::Json to_json() const;
};

// One conversion per component error; each domain specialises it for its own error beside its commands
// (a specialisation is found wherever the dispatcher needs it, unlike an overload declared after it).
// The message is always the component error's own text; the case picks the code.
template <class E>
struct CmdErrorFrom;
template <>
struct CmdErrorFrom<CmdError> {
    static CmdError convert(const CmdError& error) { return error; }
};
template <>
struct CmdErrorFrom<bl_core::Error> {
    static CmdError convert(const bl_core::Error& error);
};
// The virtual keyboard's failures have a code of their own; any other desktop failure is ours.
template <>
struct CmdErrorFrom<bl_platform::Error> {
    static CmdError convert(const bl_platform::Error& error);
};

template <class E>
CmdError to_cmd_error(const E& error) {
    return CmdErrorFrom<E>::convert(error);
}

}  // namespace brimlatch_lib::commands
