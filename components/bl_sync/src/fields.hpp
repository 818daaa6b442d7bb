#pragma once
// Small readers shared by this component's sources.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/outcome.hpp"

namespace bl_sync::detail {

inline support::Outcome<std::string> string_field(const support::json::Json& object, std::string_view key) {
    auto value = support::json::field(object, key);
    if (!value) return std::unexpected(value.error());
    return support::json::read_string(**value);
}

inline support::Outcome<std::uint32_t> u32_field(const support::json::Json& object, std::string_view key) {
    auto value = support::json::field(object, key);
    if (!value) return std::unexpected(value.error());
    return support::json::read_u32(**value);
}

inline support::Outcome<std::uint64_t> u64_field(const support::json::Json& object, std::string_view key) {
    auto value = support::json::field(object, key);
    if (!value) return std::unexpected(value.error());
    return support::json::read_u64(**value);
}

inline support::Outcome<std::int64_t> i64_field(const support::json::Json& object, std::string_view key) {
    auto value = support::json::field(object, key);
    if (!value) return std::unexpected(value.error());
    return support::json::read_i64(**value);
}

// The ASCII letters and digits of a typed text, upper-cased: codes read the same whatever the user put between
// the groups and in whichever case.
inline std::string letters_and_digits_upper(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

}  // namespace bl_sync::detail
