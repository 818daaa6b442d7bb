/*
 * Pins down the text forms of bytes in hex, Base64 and Base32: known answers in both directions,
 * then spellings that the readers must refuse. Strict reading keeps one accepted text for each
 * value in Base64 and Base32, while hex takes either letter case.
 */
#include "support/codec.hpp"

#include <gtest/gtest.h>

using support::codec::hex;
using support::codec::unhex;

TEST(Hex, RoundTripAndStrictness) {
    const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
    EXPECT_EQ(hex(bytes), "00abff");
    EXPECT_EQ(*unhex("00abff"), bytes);
    EXPECT_EQ(*unhex("00ABFF"), bytes);
    // In order: an odd length, a letter beyond f, and separators or blanks inside or in front.
    for (const char* bad : {"0", "0g", "00 ab", " 00", "00:ab"}) EXPECT_FALSE(unhex(bad)) << bad;
    // Empty text is a valid value of no bytes, not a failure.
    EXPECT_TRUE(unhex("")->empty());
}

namespace {
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
}  // namespace

// The test vectors of RFC 4648, section 10.
TEST(Base64, KnownAnswersRoundTrip) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, text] : cases) {
        EXPECT_EQ(support::codec::base64(bytes_of(plain)), text);
        EXPECT_EQ(*support::codec::unbase64(text), bytes_of(plain)) << text;
    }
    // Two bytes that reach both symbols of the alphabet: fb ff splits into 62, 63 and 60, written
    // "+", "/" and "8", with one "=" to fill the group.
    EXPECT_EQ(support::codec::base64(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RefusesEveryOtherForm) {
    // "Zh==" would give the same byte as "Zg==": one byte leaves four spare bits in the second
    // character, and h (33) sets one where g (32) has none. "Zm-_" uses the URL alphabet.
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm9v\n", " Zm9v", "Zm9v=", "Zh==", "Zm-_", "Zm9", "Z"})
        EXPECT_FALSE(support::codec::unbase64(bad)) << bad;
}

// The form without padding: "f" is 01100110, split into 01100 and 11000, which are M and Y, and no
// "=" follows.
TEST(Base32, KnownAnswersRoundTrip) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    for (auto [plain, text] : cases) {
        EXPECT_EQ(support::codec::base32(bytes_of(plain)), text);
        EXPECT_EQ(*support::codec::unbase32(text), bytes_of(plain)) << text;
    }
    // Every byte value once. 256 is 51 groups of five plus one byte, so a short last group is
    // covered too.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(*support::codec::unbase32(support::codec::base32(all)), all);
}

TEST(Base32, RefusesEveryOtherForm) {
    // Wrong lengths, padding, lower case, digits outside 2-7, and unused bits that are set ("MZ" leaves two).
    for (const char* bad : {"M", "MZX", "MZXW6Y", "MY======", "my", "MY1", "MY8", "MZ", "MZXR"})
        EXPECT_FALSE(support::codec::unbase32(bad)) << bad;
}
