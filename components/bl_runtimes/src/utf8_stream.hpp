#pragma once
// Decodes UTF-8 that arrives in pieces: the bytes of one character split across two pieces are decoded
// together, and every invalid sequence becomes U+FFFD.
#include <string>
#include <string_view>

namespace bl_runtimes::detail {

class Utf8Stream {
public:
    // The text of the bytes so far; an incomplete character at the end waits for the next piece.
    std::string feed(std::string_view bytes);
    // The end of the stream: a character still incomplete becomes U+FFFD.
    std::string finish();

private:
    std::string held_;
};

}  // namespace bl_runtimes::detail
