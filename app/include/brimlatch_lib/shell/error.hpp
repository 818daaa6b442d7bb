#pragma once
// The shell's error: why a start-up step or the single-instance socket failed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimlatch_lib::shell {

struct Error {
    enum class Kind {
        Io,         // a system call on a file or socket
        Core,       // the core store (database, settings)
        Framework,  // the window framework
    };

    Kind kind;
    std::string detail;  // Io: what was tried and the system's text; Core and Framework: their own message
    int code = 0;        // Io: the system's error number; Core: the database library's result code, when known
    // Set by the start-up step that failed, for the message that tells the user: what could not be done, as a
    // sentence, and the file or folder it concerns.
    std::string step;
    std::filesystem::path path;

    // The system's text for errno, after what was being done: "bind /run/user/1000/brimlatch.sock: ...".
    static Error io(std::string_view what, int errno_value);
    static Error core(std::string message, int code = 0) { return {Kind::Core, std::move(message), code, {}, {}}; }
    static Error framework(std::string message) { return {Kind::Framework, std::move(message), 0, {}, {}}; }

    // The same error, told as the failure of this start-up step on this path.
    Error at(std::string_view what, std::filesystem::path concerned = {}) && {
        step = what;
        path = std::move(concerned);
        return std::move(*this);
    }

    std::string message() const { return detail; }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace brimlatch_lib::shell
