#include "support/utf8.hpp"

namespace support::utf8 {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The range the second byte of a sequence must fall in, which rules out overlong forms, surrogates and code
// points above U+10FFFF; the later bytes only need to be continuation bytes.
struct Lead {
    std::size_t length;  // 0: not a lead byte
    unsigned char low = 0x80, high = 0xBF;
};

Lead lead(unsigned char b) {
    if (b < 0x80) return {1};
    if (b >= 0xC2 && b <= 0xDF) return {2};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0};
}

}  // namespace

Check check(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        Lead l = lead(p[i]);
        if (l.length == 0) return {i, 1};
        std::size_t k = 1;
        for (; k < l.length; ++k) {
            if (i + k >= n) return {i, 0};
            bool ok = k == 1 ? p[i + 1] >= l.low && p[i + 1] <= l.high : continuation(p[i + k]);
            if (!ok) return {i, k};
        }
        i += l.length;
    }
    return {n, 0};
}

std::string repair(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        Check c = check(bytes);
        out.append(bytes.substr(0, c.valid_up_to));
        if (c.valid_up_to == bytes.size()) break;
        out.append("\xEF\xBF\xBD");
        // A sequence cut short by the end of the text is one broken sequence.
        bytes.remove_prefix(c.error_len == 0 ? bytes.size() : c.valid_up_to + c.error_len);
    }
    return out;
}

std::string from_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

char32_t next(std::string_view text, std::size_t& pos) {
    auto b = static_cast<unsigned char>(text[pos++]);
    if (b < 0x80) return b;
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (0x7F >> length);
    for (std::size_t k = 1; k < length && pos < text.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos++]) & 0x3F);
    return cp;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) next(text, pos);
    return text.substr(0, pos);
}

}  // namespace support::utf8
