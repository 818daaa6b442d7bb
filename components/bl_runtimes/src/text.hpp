#pragma once
// ASCII character classes of the version rules.
#include <string_view>

namespace bl_runtimes::detail {

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace bl_runtimes::detail
