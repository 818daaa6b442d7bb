/*
 * Trims UTF-8 text by Unicode white space and joins an argument list into one line with POSIX
 * shell quoting.
 */
#include "support/text.hpp"

#include <algorithm>

#include <glib.h>

#include "support/utf8.hpp"

namespace support::text {

bool is_white_space(char32_t c) {
    // GLib classes these as control characters, so the switch below would miss them.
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
            // Moves past the latest character that is not white space, so inner blanks stay: " a b
            // " gives start 1, end 4.
            end = at;
        }
    }
    return seen ? text.substr(start, end - start) : std::string_view();
}

std::string shell_join(const std::vector<std::string>& args) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+=:,@").find(c) != std::string_view::npos;
    };
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        const auto& a = args[i];
        // An empty argument has to become '' or it would vanish from the line.
        if (!a.empty() && std::all_of(a.begin(), a.end(), plain)) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a) {
            // Nothing can be escaped inside single quotes, so they close and reopen around it:
            // it's gives 'it'\''s'.
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += '\'';
    }
    return out;
}

}  // namespace support::text
