/*
 * Pins down how the UTF-8 helpers treat valid, broken and truncated bytes, mostly through tables
 * of input and expected output whose loops print the failing case. The checker reports where valid
 * text stops and how long the bad sequence is, and the repair, stream and bounding tests expect
 * replacement characters in place of such sequences. Stepping by code point replaces byte by byte
 * instead, so its results differ on purpose. A randomized comparison with GLib covers combinations
 * the tables leave out.
 */
#include "support/utf8.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <random>

using namespace support;

TEST(Utf8, CheckFindsWhereValidTextEnds) {
    struct Case {
        std::string bytes;
        std::size_t valid_up_to;
        // Zero means there is no definite error: either the whole input is valid, or it ends
        // inside a sequence that could still be completed. For "ab\xC3" the result is 2 and 0,
        // while "a\xE2\x82z" gives 1 and 2 because the z proves the sequence broken.
        std::size_t error_len;
    };
    const Case cases[] = {
        {"plain", 5, 0},
        {"a\xC3\xA9z", 4, 0},
        {"\xF0\x9F\x98\x80", 4, 0},
        {"ab\xC3", 2, 0},  // cut short: more bytes could complete it
        {"ab\xF0\x9F\x98", 2, 0},
        {"a\x80z", 1, 1},             // a lone continuation byte
        {"a\xC0\xAFz", 1, 1},         // an overlong lead is no lead at all
        {"a\xE0\x80\x80", 1, 1},      // overlong three-byte form
        {"a\xED\xA0\x80", 1, 1},      // a surrogate
        {"a\xF4\x90\x80\x80", 1, 1},  // above U+10FFFF
        {"a\xE2\x82z", 1, 2},         // two good bytes, then ASCII
        {"a\xF0\x9F\x98z", 1, 3},
        {"\xFF", 0, 1},
        // Past runs of eight ASCII bytes and more.
        {"0123456789abcdef\xFF", 16, 1},
        {"01234567\xC3\xA9"
         "89abcdefgh\xE2\x82",
         20, 0},
        {"abcdefg\xF0\x9F\x98\x80"
         "12345678",
         19, 0},
    };
    for (const auto& c : cases) {
        auto r = utf8::check(c.bytes);
        EXPECT_EQ(r.valid_up_to, c.valid_up_to) << testing::PrintToString(c.bytes);
        EXPECT_EQ(r.error_len, c.error_len) << testing::PrintToString(c.bytes);
    }
}

// One replacement stands for one broken sequence, not one byte: E2 82 before z becomes a single
// U+FFFD. In ED A0 80 the second byte already rules out the lead, so each of the three bytes is an
// error of its own.
TEST(Utf8, RepairReplacesEachBrokenSequenceOnce) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string repaired;
    };
    const Case cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9"},
        {"a\xE2\x82z", "a" + fffd + "z"},
        {"a\x80\x80z", "a" + fffd + fffd + "z"},
        {"\"x\xFF\":1\n", "\"x" + fffd + "\":1\n"},
        {"end\xF0\x9F", "end" + fffd},
        {"\xC0\xAF", fffd + fffd},                        // an overlong slash is two
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate is three
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::repair(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
}

TEST(Utf8, Latin1BytesAreTheirCodePoints) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Bytes below 0x80 stay single and the rest become two. For 0xE9 the top two bits give C3 and
    // the low six give A9.
    const Case cases[] = {
        {"caf\xE9 cr\xE8me", "caf\xC3\xA9 cr\xC3\xA8me"},
        {"\x7F\x80\xBF\xC0\xFF", "\x7F\xC2\x80\xC2\xBF\xC3\x80\xC3\xBF"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::from_latin1(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(Utf8, NextStepsOverWholeCodePoints) {
    const std::string text = "a\xC3\xA9\xE2\x80\x83\xF0\x9F\x98\x80";
    // The call moves pos past what it read, here 0, 1, 3, 6, 10, so the loop ends exactly at the
    // text's size.
    std::size_t pos = 0;
    std::u32string got;
    while (pos < text.size()) got.push_back(utf8::next(text, pos));
    EXPECT_EQ(got, U"a\u00E9\u2003\U0001F600");
}

// Unlike repair, which gives one U+FFFD for E2 82 before z, stepping gives two. A broken byte must
// still advance pos, or the loop would never end.
TEST(Utf8, NextTakesEachByteOfABrokenSequenceAsOneReplacement) {
    struct Case {
        std::string text;
        std::u32string chars;
    };
    const Case cases[] = {
        {"a\xFFz", U"a\uFFFDz"},
        {"\xE2\x82z", U"\uFFFD\uFFFDz"},
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"\xC3", U"\uFFFD"},
        {std::string("\0\xC3\xA9", 3), std::u32string(U"\0\u00E9", 2)},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        std::u32string got;
        while (pos < c.text.size()) got.push_back(utf8::next(c.text, pos));
        EXPECT_EQ(got, c.chars) << testing::PrintToString(c.text);
    }
}

// Bytes drawn so that lead bytes, continuation bytes and the edges of their ranges come up often.
std::string random_bytes(std::mt19937& rng) {
    static constexpr unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                              0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    std::string out;
    // Lengths run from 0 to 19, so empty strings and sequences cut off at the end both occur.
    for (std::size_t n = rng() % 20; n > 0; --n) {
        switch (rng() % 3) {
            case 0: out += static_cast<char>('a' + rng() % 26); break;
            case 1: out += static_cast<char>(edges[rng() % std::size(edges)]); break;
            default: out += static_cast<char>(rng() % 256);
        }
    }
    return out;
}

// Given an explicit length, g_utf8_validate rejects NUL bytes, and the generator produces them. So
// valid_text must refuse NUL too, although repair keeps it. The fixed seed makes a failure
// repeatable.
TEST(Utf8, ValidTextIsWhatGLibTakesAsText) {
    std::mt19937 rng(53);
    for (int i = 0; i < 200000; ++i) {
        const std::string s = random_bytes(rng);
        ASSERT_EQ(utf8::valid_text(s),
                  static_cast<bool>(g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)))
            << testing::PrintToString(s);
    }
}

TEST(Utf8, StreamDecodesCharactersSplitAcrossPieces) {
    struct Case {
        std::vector<std::string> pieces;
        std::string text;
    };
    const Case cases[] = {
        {{"h\xC3", "\xA9"}, "h\xC3\xA9"},
        {{"\xF0\x9F", "\x98", "\x80!"}, "\xF0\x9F\x98\x80!"},
        {{"\xE2\x82"}, "\xEF\xBF\xBD"},  // cut off at the end of the stream
        {{"a\xFFz"}, "a\xEF\xBF\xBDz"},
        {{"\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form is two invalid bytes
        {{"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {{"\xE2\x82", "x"}, "\xEF\xBF\xBDx"},                        // a sequence broken in the next piece
    };
    for (const auto& c : cases) {
        // Each case needs a fresh stream, since an unfinished sequence is carried from one feed to
        // the next.
        utf8::Stream s;
        std::string text;
        for (const auto& p : c.pieces) text += s.feed(p);
        // Without this call the bytes still held back would be lost: E2 82 alone turns into U+FFFD
        // only once the stream is told that no more is coming.
        text += s.finish();
        // The message reads the first piece, so a case must have at least one.
        EXPECT_EQ(text, c.text) << c.pieces[0];
    }
}

// The count is in characters, not bytes, and includes the ellipsis: "abcdef" with 5 keeps four
// letters and adds U+2026. Text that fits exactly is left uncut.
TEST(Utf8, BoundedCutsAtWholeCharactersWithAnEllipsis) {
    const std::string long_error(10'000'000, 'e');
    struct Case {
        std::string name;
        std::string text;
        std::size_t count;
        std::string expect;
    };
    const Case cases[] = {
        {"short", "down", 5, "down"},
        {"exactly the count", "abcde", 5, "abcde"},
        {"one over", "abcdef", 5, "abcd\u2026"},
        {"cut before a two-byte letter", "abcd\u00e9\u00e9", 5, "abcd\u2026"},
        {"four-byte letters kept whole", "\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\u2026"},
        {"broken bytes repaired",
         "a\xff"
         "b",
         5, "a\uFFFDb"},
        {"broken bytes count as one each", "\xff\xff\xff\xff\xff\xff", 3, "\uFFFD\uFFFD\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(support::utf8::bounded(c.text, c.count), c.expect) << c.name;
    // With no count given, the limit is kOutsideChars, so one fewer letter than that remains
    // before the ellipsis.
    const std::string cut = support::utf8::bounded(long_error);
    EXPECT_EQ(cut, std::string(support::utf8::kOutsideChars - 1, 'e') + "\u2026");
}
