#include "support/text.hpp"

#include <gtest/gtest.h>

using support::text::trim;
using support::text::trim_ascii;

TEST(Trim, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u00a0\u3000note\u2028\u0085", "note"},
        {"\u2003two\u00a0words\u202f", "two\u00a0words"},
        // Zero-width space and the byte-order mark are formatting characters, not white space.
        {"\u200bx\ufeff", "\u200bx\ufeff"},
        // A byte that is not UTF-8 is content, and so is a cut-off sequence at the end.
        {" \xff ", "\xff"},
        {"\u3000a \xe3\x80", "a \xe3\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(TrimAscii, DropsOnlyAsciiWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  v20.11.1\r\n", "v20.11.1"},
        {"\t\v\f", ""},
        {"\u00a0x\u00a0", "\u00a0x\u00a0"},
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in), c.out) << c.in;
    EXPECT_EQ(support::text::trim_ascii_end("  x \n"), "  x");
}
