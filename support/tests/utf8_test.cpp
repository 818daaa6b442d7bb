#include "support/utf8.hpp"

#include <gtest/gtest.h>

using namespace support;

TEST(Utf8, CheckFindsWhereValidTextEnds) {
    struct Case { std::string bytes; std::size_t valid_up_to; std::size_t error_len; };
    const Case cases[] = {
        {"plain", 5, 0},
        {"a\xC3\xA9z", 4, 0},
        {"\xF0\x9F\x98\x80", 4, 0},
        {"ab\xC3", 2, 0},              // cut short: more bytes could complete it
        {"ab\xF0\x9F\x98", 2, 0},
        {"a\x80z", 1, 1},              // a lone continuation byte
        {"a\xC0\xAFz", 1, 1},          // an overlong lead is no lead at all
        {"a\xE0\x80\x80", 1, 1},       // overlong three-byte form
        {"a\xED\xA0\x80", 1, 1},       // a surrogate
        {"a\xF4\x90\x80\x80", 1, 1},   // above U+10FFFF
        {"a\xE2\x82z", 1, 2},          // two good bytes, then ASCII
        {"a\xF0\x9F\x98z", 1, 3},
        {"\xFF", 0, 1},
    };
    for (const auto& c : cases) {
        auto r = utf8::check(c.bytes);
        EXPECT_EQ(r.valid_up_to, c.valid_up_to) << testing::PrintToString(c.bytes);
        EXPECT_EQ(r.error_len, c.error_len) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, RepairReplacesEachBrokenSequenceOnce) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case { std::string bytes; std::string repaired; };
    const Case cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9"},
        {"a\xE2\x82z", "a" + fffd + "z"},
        {"a\x80\x80z", "a" + fffd + fffd + "z"},
        {"\"x\xFF\":1\n", "\"x" + fffd + "\":1\n"},
        {"end\xF0\x9F", "end" + fffd},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::repair(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
}

TEST(Utf8, Latin1BytesAreTheirCodePoints) {
    struct Case { std::string bytes; std::string text; };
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
    std::size_t pos = 0;
    std::u32string got;
    while (pos < text.size()) got.push_back(utf8::next(text, pos));
    EXPECT_EQ(got, U"a\u00E9\u2003\U0001F600");
}
