#pragma once
// Desktop integration reports every failure as a plain English text for the user or the log.
#include <expected>
#include <string>

namespace bl_platform {

struct Error {
    std::string text;
    const std::string& message() const { return text; }
};

template <class T> using Result = std::expected<T, Error>;

}  // namespace bl_platform
