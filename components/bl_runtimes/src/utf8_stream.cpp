#include "utf8_stream.hpp"

namespace bl_runtimes::detail {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Appends the valid text of `in` to `out`, one U+FFFD for each maximal invalid subpart; returns how many bytes at
// the end form a character that is valid so far but incomplete (they are left out).
std::size_t decode(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        if (need == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool bad = false;
        for (int k = 0; k < need; ++k, ++j) {
            if (j == in.size()) return in.size() - i;
            auto c = static_cast<unsigned char>(in[j]);
            if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
                bad = true;
                break;
            }
        }
        if (bad) {
            out += replacement;
            i = j;
            continue;
        }
        out.append(in.substr(i, j - i));
        i = j;
    }
    return 0;
}

}  // namespace

std::string Utf8Stream::feed(std::string_view bytes) {
    held_.append(bytes);
    std::string out;
    std::size_t incomplete = decode(held_, out);
    held_.erase(0, held_.size() - incomplete);
    return out;
}

std::string Utf8Stream::finish() {
    std::string out = held_.empty() ? "" : std::string(replacement);
    held_.clear();
    return out;
}

}  // namespace bl_runtimes::detail
