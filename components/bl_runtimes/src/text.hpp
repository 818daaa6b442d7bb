#pragma once
// ASCII character classes and white-space trimming shared by the version rules, the runner and the probe.
#include <string_view>

namespace bl_runtimes::detail {

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline bool has_text(std::string_view s) {
    for (char c : s)
        if (!ascii_space(c)) return true;
    return false;
}

inline std::string_view trim_end(std::string_view s) {
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    return trim_end(s);
}

}  // namespace bl_runtimes::detail
