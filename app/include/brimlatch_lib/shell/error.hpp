#pragma once
// The shell's error: why a start-up step or the single-instance socket failed.
#include <expected>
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

    // The system's text for errno, after what was being done: "bind /run/user/1000/brimlatch.sock: ...".
    static Error io(std::string_view what, int errno_value);
    static Error core(std::string message) { return {Kind::Core, std::move(message)}; }
    static Error framework(std::string message) { return {Kind::Framework, std::move(message)}; }

    std::string message() const { return detail; }
};

template <class T> using Result = std::expected<T, Error>;

}  // namespace brimlatch_lib::shell
