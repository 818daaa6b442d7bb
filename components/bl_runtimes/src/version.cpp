/*
 * Turns version text into numbers and checks its form. version_key pulls out the digit runs,
 * line_of joins the leading ones into a release line, and validate_version judges the text alone;
 * the other two do not call it.
 */
#include "bl_runtimes/version.hpp"

#include <charconv>

#include "bl_core/error.hpp"
#include "text.hpp"

namespace bl_runtimes {

using detail::ascii_alnum;
using detail::ascii_digit;

// Text between digit runs only separates them: "v3.12.0-rc1" gives {3, 12, 0, 1}, and text without
// digits gives an empty key.
std::vector<std::uint64_t> version_key(std::string_view version) {
    while (version.starts_with('v')) version.remove_prefix(1);
    std::vector<std::uint64_t> key;
    std::size_t i = 0;
    while (i < version.size()) {
        if (!ascii_digit(version[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < version.size() && ascii_digit(version[end])) ++end;
        std::uint64_t n = 0;
        auto [_, ec] = std::from_chars(version.data() + i, version.data() + end, n);
        // A run too big for 64 bits counts as 0, so the numbers after it keep their places.
        key.push_back(ec == std::errc{} ? n : 0);
        i = end;
    }
    return key;
}

Result<void> validate_version(std::string_view version) {
    auto allowed = [](char c) {
        return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '@' || c == '_';
    };
    bool ok = !version.empty() && version.size() <= 80 && ascii_alnum(version.front()) &&
              version.find("..") == std::string_view::npos;
    for (char c : version) ok = ok && allowed(c);
    if (!ok) return std::unexpected(Error::invalid(bl_core::quoted(version) + " is not a version"));
    return {};
}

std::string line_of(std::string_view lang, std::string_view version) {
    // Two numbers unless the language says otherwise: "3.12.4" gives "3.12", while node "20.11.1"
    // gives "20".
    std::size_t count = 2;
    if (lang == "node" || lang == "java" || lang == "deno") count = 1;
    if (lang == "rust") count = 0;
    auto key = version_key(version);
    if (count == 0 || key.size() < count) return {};
    std::string line;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) line += '.';
        line += std::to_string(key[i]);
    }
    return line;
}

}  // namespace bl_runtimes
