#pragma once
// UTF-8 checks for text that comes from outside: where valid text ends, the repair that replaces each broken
// sequence with U+FFFD, and stepping through text one code point at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::utf8 {

struct Check {
    std::size_t valid_up_to;  // bytes of valid text from the start
    // Bytes of the broken sequence that follows (1 to 3); 0 when the text is valid or only ends inside a
    // sequence that more bytes could complete.
    std::size_t error_len;
};

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

Check check(std::string_view bytes);
inline bool valid(std::string_view bytes) { return check(bytes).valid_up_to == bytes.size(); }
// Valid and free of NUL, as a C string and GLib take text.
inline bool valid_text(std::string_view bytes) { return valid(bytes) && bytes.find('\0') == std::string_view::npos; }

// The text with every broken sequence (each maximal part of one, as the Unicode standard counts them)
// replaced by U+FFFD. ASCII bytes are never part of a broken sequence, so they keep their places.
std::string repair(std::string_view bytes);

// ISO 8859-1 bytes as UTF-8: each byte is the code point of its value.
std::string from_latin1(std::string_view bytes);
// The text as ISO 8859-1 bytes; nothing when it holds a character beyond U+00FF or is not valid UTF-8.
std::optional<std::string> to_latin1(std::string_view text);

// The code point at pos, moving pos past it. A byte that does not start a well-formed sequence is taken as one
// character of its own, U+FFFD, so text that is not UTF-8 still counts as content.
char32_t next(std::string_view text, std::size_t& pos);

// The first `count` code points of the text (all of it when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t count);

// A text from outside (a server's error, a library's message about outside input) as the program keeps and shows
// it: valid UTF-8, and at most `count` code points, the last an ellipsis where the text was cut. A service that
// answers with megabytes of error is then one line in the status, the log and the page.
inline constexpr std::size_t kOutsideChars = 300;
std::string bounded(std::string_view text, std::size_t count = kOutsideChars);

// UTF-8 that arrives in pieces: the bytes of one character split across two pieces are decoded together, and
// every broken sequence becomes U+FFFD, as repair() makes it.
class Stream {
public:
    // The text of the bytes so far; an incomplete character at the end waits for the next piece.
    std::string feed(std::string_view bytes);
    // The end of the stream: a character still incomplete becomes U+FFFD.
    std::string finish();

private:
    std::string held_;
};

}  // namespace support::utf8
