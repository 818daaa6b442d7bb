#include "support/json.hpp"

#include <gtest/gtest.h>

using support::json::Json;
using support::json::parse;

TEST(StrictJson, NumbersAreNeverConverted) {
    struct Case { const char* text; bool i64; bool u64; };
    const Case cases[] = {
        {"1", true, true},
        {"-1", true, false},
        {"1.5", false, false},
        {"18446744073709551615", false, true},
        {"9223372036854775807", true, true},
        {"true", false, false},
        {"\"1\"", false, false},
        {"null", false, false},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(support::json::read_i64(*v).has_value(), c.i64) << c.text;
        EXPECT_EQ(support::json::read_u64(*v).has_value(), c.u64) << c.text;
    }
}

TEST(StrictJson, U32RejectsWiderValues) {
    EXPECT_EQ(*support::json::read_u32(Json(4294967295u)), 4294967295u);
    EXPECT_FALSE(support::json::read_u32(Json(4294967296ull)));
}

TEST(StrictJson, StringMapRejectsNonStringValues) {
    EXPECT_TRUE(support::json::read_string_map(*parse(R"({"a":"b"})")));
    EXPECT_FALSE(support::json::read_string_map(*parse(R"({"a":1})")));
    EXPECT_FALSE(support::json::read_string_map(*parse(R"(["a"])")));
}

TEST(StrictJson, FieldsAndOptionalFields) {
    auto obj = *parse(R"({"a":1,"n":null})");
    EXPECT_TRUE(support::json::field(obj, "a"));
    EXPECT_EQ(support::json::field(obj, "b").error(), "missing field `b`");
    EXPECT_FALSE(support::json::opt_field(obj, "n"));
    EXPECT_FALSE(support::json::opt_field(obj, "b"));
}

TEST(StrictJson, ParseErrorIsAValue) { EXPECT_FALSE(parse("{not json")); }

TEST(StrictJson, OrderedDumpKeepsFieldOrder) {
    Json j;
    j["zeta"] = 1;
    j["alpha"] = 2;
    EXPECT_EQ(support::json::dump(j), R"({"zeta":1,"alpha":2})");
}
