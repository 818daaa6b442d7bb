#include "support/text.hpp"

#include <glib.h>

namespace support::text {

namespace {
bool is_white_space(gunichar c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85) return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_SPACE_SEPARATOR:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

// The length of the white-space character at the start of s, 0 when s does not start with one.
std::size_t white_at_start(std::string_view s) {
    gunichar c = g_utf8_get_char_validated(s.data(), static_cast<gssize>(s.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_white_space(c)) return 0;
    return static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr));
}
}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        auto n = white_at_start(s);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    // Walk back over whole characters: a continuation byte never starts one.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (white_at_start(s.substr(start)) != s.size() - start) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace support::text
