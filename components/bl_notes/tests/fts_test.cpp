#include "bl_notes/fts.hpp"

#include <gtest/gtest.h>

using bl_notes::fts::prefix_query;

TEST(PrefixQuery, Table) {
    struct Case {
        std::string typed;
        std::optional<std::string> expect;
    };
    const Case cases[] = {
        {"hello", "\"hello\"*"},
        {"  two   words ", "\"two\"* \"words\"*"},
        {"foo-bar*", "\"foo-bar\"*"},
        {"--- ...", std::nullopt},
        {"", std::nullopt},
        {"say \"hi\" (now)", "\"say\"* \"hi\"* \"now\"*"},
        {"a/b:c_d.e", "\"a/b:c_d.e\"*"},
        {"NEAR(x y)", "\"NEAR x\"* \"y\"*"},
        // A dropped character splits the word where the index splits the text, once however many there are.
        {"VERSION=1.2", "\"VERSION 1.2\"*"},
        {"don't", "\"don t\"*"},
        {"a==b+c", "\"a b c\"*"},
        {"=x= (y)", "\"x\"* \"y\"*"},
        {"caf\u00e9 \u00bd", "\"caf\u00e9\"* \"\u00bd\"*"},
        {"tab\tnbsp\u00a0ideographic\u3000end", "\"tab\"* \"nbsp\"* \"ideographic\"* \"end\"*"},
        // The virama of Devanagari and the hasanta and ZWNJ of Bengali are parts of their words.
        {"\u0939\u093f\u0928\u094d\u0926\u0940", "\"\u0939\u093f\u0928\u094d\u0926\u0940\"*"},
        {"\u0995\u09cd\u09b7\u09ae\u09be", "\"\u0995\u09cd\u09b7\u09ae\u09be\"*"},
        {"\u0995\u09cd\u200c\u09b7", "\"\u0995\u09cd\u200c\u09b7\"*"},
        // A piece of marks alone has no letter.
        {"\u094d\u200d", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix_query(c.typed), c.expect) << c.typed;
}
