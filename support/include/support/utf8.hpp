#pragma once
// UTF-8 checks for text that comes from outside files: where valid text ends, the repair that replaces each
// broken sequence with U+FFFD, and stepping through valid text one code point at a time.
#include <cstddef>
#include <string>
#include <string_view>

namespace support::utf8 {

struct Check {
    std::size_t valid_up_to;  // bytes of valid text from the start
    // Bytes of the broken sequence that follows (1 to 3); 0 when the text is valid or only ends inside a
    // sequence that more bytes could complete.
    std::size_t error_len;
};

Check check(std::string_view bytes);
inline bool valid(std::string_view bytes) { return check(bytes).valid_up_to == bytes.size(); }

// The text with every broken sequence (each maximal part of one, as the Unicode standard counts them)
// replaced by U+FFFD. ASCII bytes are never part of a broken sequence, so they keep their places.
std::string repair(std::string_view bytes);

// ISO 8859-1 bytes as UTF-8: each byte is the code point of its value.
std::string from_latin1(std::string_view bytes);

// The code point at pos in valid text, moving pos past it.
char32_t next(std::string_view text, std::size_t& pos);

// The first `count` code points of valid text (all of it when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace support::utf8
