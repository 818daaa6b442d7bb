#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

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

// The sequence that starts at p, with `left` bytes to the end of the text.
struct Step {
    std::size_t length;  // of the well-formed sequence; 0 when it is broken or cut short
    std::size_t broken;  // bytes of the broken part, 0 when the end of the text cut a good start short
};

Step step(const unsigned char* p, std::size_t left) {
    const Lead l = lead(p[0]);
    if (l.length == 0) return {0, 1};
    for (std::size_t k = 1; k < l.length; ++k) {
        if (k >= left) return {0, 0};
        const bool ok = k == 1 ? p[1] >= l.low && p[1] <= l.high : continuation(p[k]);
        if (!ok) return {0, k};
    }
    return {l.length, 0};
}

}  // namespace

Check check(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight bytes at a time while they are all ASCII, as most text is.
        std::uint64_t word;
        while (n - i >= 8 && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) i += 8;
        if (i == n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Step s = step(p + i, n - i);
        if (s.length == 0) return {i, s.broken};
        i += s.length;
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
        out.append(kReplacement);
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

std::optional<std::string> to_latin1(std::string_view text) {
    if (!valid(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = next(text, pos);
        if (c > 0xFF) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

char32_t next(std::string_view text, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    if (p[0] < 0x80) {
        ++pos;
        return p[0];
    }
    const Step s = step(p, text.size() - pos);
    if (s.length == 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += s.length;
    char32_t cp = p[0] & (0x7F >> s.length);
    for (std::size_t k = 1; k < s.length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    return cp;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) next(text, pos);
    return text.substr(0, pos);
}

std::string bounded(std::string_view text, std::size_t count) {
    std::string_view kept = first_chars(text, count);
    if (kept.size() == text.size() || count == 0) return repair(kept);
    std::string out = repair(first_chars(text, count - 1));
    out += "\u2026";
    return out;
}

std::string Stream::feed(std::string_view bytes) {
    held_.append(bytes);
    std::string_view rest = held_;
    std::string out;
    out.reserve(rest.size());
    for (;;) {
        const Check c = check(rest);
        out.append(rest.substr(0, c.valid_up_to));
        rest.remove_prefix(c.valid_up_to);
        // What is left is empty or the start of a character the next piece may complete.
        if (c.error_len == 0) break;
        out.append(kReplacement);
        rest.remove_prefix(c.error_len);
    }
    held_.erase(0, held_.size() - rest.size());
    return out;
}

std::string Stream::finish() {
    std::string out = held_.empty() ? "" : std::string(kReplacement);
    held_.clear();
    return out;
}

}  // namespace support::utf8
