#pragma once
// The error of every fallible operation of the runtimes component.
#include <expected>
#include <string>

namespace bl_runtimes {

struct Error {
    enum class Kind { Invalid, Unsupported, Cancelled, Failed, Internal };

    Kind kind;
    std::string detail;  // the message; empty for Cancelled

    static Error invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    static Error unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
    static Error cancelled() { return {Kind::Cancelled, {}}; }
    static Error failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    static Error internal(std::string message) { return {Kind::Internal, std::move(message)}; }

    // The carried message, or "cancelled".
    std::string message() const { return kind == Kind::Cancelled ? "cancelled" : detail; }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace bl_runtimes
