#include "support/text.hpp"

#include <glib.h>

#include "support/utf8.hpp"

namespace support::text {

bool is_white_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_SPACE_SEPARATOR:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0, end = 0, at = 0;
    bool seen = false;
    while (at < text.size()) {
        const std::size_t before = at;
        if (!is_white_space(utf8::next(text, at))) {
            if (!seen) start = before;
            seen = true;
            end = at;
        }
    }
    return seen ? text.substr(start, end - start) : std::string_view();
}

}  // namespace support::text
