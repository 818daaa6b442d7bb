/*
 * Gives bl_ports calls that can fail a common Result, whose Error carries a kind plus the pid or
 * text that its message may need.
 */
#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace bl_ports {

struct Error {
    enum class Kind { Io, PermissionDenied, NotFound, Refused, Message };
    Kind kind;
    std::uint32_t pid = 0;
    std::string detail;  // Io: the system's description; Message: the text

    static Error io(int err);
    static Error message(std::string text) { return {Kind::Message, 0, std::move(text)}; }

    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace bl_ports
