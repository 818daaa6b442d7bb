#pragma once
// White space and trimming, in the two senses the program needs: Unicode's White_Space for what a person typed or
// copied, and ASCII white space for what a program printed or a protocol sent.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace support::text {

// The Unicode White_Space property: tab to carriage return, U+0085, and the space, line and paragraph separators
// (the no-break spaces among them).
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without ASCII white space at the end, or at either end.
constexpr std::string_view trim_ascii_end(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}
constexpr std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    return trim_ascii_end(text);
}

// The arguments as one command line that a shell-style split gives back unchanged: plain words as they are, any
// other in single quotes.
std::string shell_join(const std::vector<std::string>& args);

}  // namespace support::text
