#pragma once
// Unicode helpers of the notes store.
#include <glib.h>

#include <string_view>

namespace bl_notes::text {

// The Unicode White_Space property.
bool is_white_space(gunichar c);

// The next character of `text` from `at`, moving `at` past it; a byte that does not start valid UTF-8 is taken as
// one character of its own that is not white space.
gunichar next_char(std::string_view text, std::size_t& at);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);

}  // namespace bl_notes::text
