#include "support/json.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_sax.hpp"
#include "support/utf8.hpp"

using support::json::Json;
using support::json::parse;

TEST(StrictJson, NumbersAreNeverConverted) {
    struct Case {
        const char* text;
        bool i64;
        bool u64;
    };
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

TEST(StrictJson, StringListKeepsOrderAndRejectsOtherItems) {
    struct Case {
        const char* text;
        const char* expect;
    };
    const Case cases[] = {
        {R"(["/b","/a","/b"])", "/b|/a|/b|"},
        {"[]", ""},
        {R"(["/a",1])", "error: invalid type: expected a string, found number"},
        {R"({"a":"b"})", "error: invalid type: expected a list, found object"},
    };
    for (const auto& c : cases) {
        auto got = support::json::Codec<std::vector<std::string>>::decode(*parse(c.text));
        std::string shown;
        if (got)
            for (const auto& s : *got) shown += s + "|";
        else shown = "error: " + got.error();
        EXPECT_EQ(shown, c.expect) << c.text;
    }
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

// The writer is ours for speed; its text, in UTF-8 or in ASCII alone, must be the library's, byte for byte,
// whatever the strings hold.
TEST(StrictJson, DumpWritesTheLibrarysText) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls += c;
    const std::vector<Json> cases = {
        nullptr,
        true,
        false,
        0,
        -1,
        INT64_MIN,
        INT64_MAX,
        UINT64_MAX,
        1.5,
        -0.0,
        1e300,
        0.1,
        5e-324,
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        "",
        controls,
        "\x7f",
        "quote \" backslash \\ slash /",
        "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80",
        std::string("nul \0 inside", 12),
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong slash, an encoded surrogate, past U+10FFFF.
        "a\x80z",
        "cut \xe2\x82",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80",
        "ok \xe0\x9f\x80 no",
        // The same past runs of ASCII long enough to be read a word at a time.
        std::string(13, 'a') + "\xed\xa0\x80" + std::string(9, 'b'),
        std::string(16, 'a') + "\xe2\x82",
        Json::array(),
        Json::object(),
        Json::parse(R"([1,[2,[3,{}]],{"k":[]}])"),
        Json{{"zeta", 1}, {"a\"b\n", "v"}, {"caf\xc3\xa9", {{"x\xff", nullptr}}}},
        Json::binary({1, 2, 3}, 7),
    };
    for (const auto& value : cases) {
        EXPECT_EQ(support::json::dump(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
            << value.type_name();
        EXPECT_EQ(support::json::dump_ascii(value), value.dump(-1, ' ', true, Json::error_handler_t::replace))
            << value.type_name();
    }
}

TEST(StrictJson, ParseUniqueRefusesARepeatedKeyAtAnyDepth) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"a":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
        {R"([{"x":1},{"y":2,"y":2}])", "duplicate field `y`"},
        // The same key in different objects, or in an object and the one inside it, is no repeat.
        {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", nullptr},
        // A key after a closed inner object is checked against its own object's keys alone.
        {R"({"a":{"b":1},"b":2})", nullptr},
        {R"({"a":{"x":1},"a":2})", "duplicate field `a`"},
        {R"({"a":[{"x":1}],"x":2,"x":3})", "duplicate field `x`"},
        {R"({"a":1} )", nullptr},
        {R"([1,"two",null,2.5,-3,true])", nullptr},
    };
    for (const auto& c : cases) {
        auto unique = support::json::parse_unique(c.text);
        if (c.error) {
            ASSERT_FALSE(unique) << c.text;
            EXPECT_EQ(unique.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(unique) << c.text << ": " << unique.error();
            EXPECT_EQ(*unique, *parse(c.text)) << c.text;
        }
    }
}

TEST(StrictJson, ParseUniqueReportsSyntaxErrorsAsParseDoes) {
    for (const char* text : {"{not json", R"({"a":1} x)", "", R"({"a":)"}) {
        auto unique = support::json::parse_unique(text);
        ASSERT_FALSE(unique) << text;
        EXPECT_EQ(unique.error(), parse(text).error()) << text;
    }
}

// The library's text quotes the token it stopped at; an error about outside input stays one line of it.
TEST(StrictJson, ErrorsAboutHugeInputAreKeptToALine) {
    const std::string huge(1'000'000, 'k');
    const std::string unterminated = "[\"" + huge, repeated = "{\"" + huge + "\":1,\"" + huge + "\":2}";
    struct Case {
        std::string name;
        support::Outcome<Json> read;
    };
    const Case cases[] = {
        {"unterminated string", parse(unterminated)},
        {"unterminated string, unique keys", support::json::parse_unique(unterminated)},
        {"repeated huge key", support::json::parse_unique(repeated)},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.read) << c.name;
        EXPECT_LE(c.read.error().size(), 3 * support::utf8::kOutsideChars) << c.name;
        EXPECT_TRUE(c.read.error().ends_with("\u2026")) << c.name << ": " << c.read.error().substr(0, 80);
    }
}

TEST(StrictJson, NulByteRefusedWherever) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"123\0"s, "syntax error at byte 4: unexpected NUL byte"},
        {"{\"a\":1}\0{\"b\":2}"s, "syntax error at byte 8: unexpected NUL byte"},
        {"[1]\0garbage"s, "syntax error at byte 4: unexpected NUL byte"},
        // A repeated key behind the NUL is not hidden by it.
        {"{\"a\":1}\0{\"a\":1,\"a\":2}"s, "syntax error at byte 8: unexpected NUL byte"},
        {"\0"s, "syntax error at byte 1: unexpected NUL byte"},
        {"[\"a\0b\"]"s, "syntax error at byte 4: unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        auto plain = parse(c.text);
        ASSERT_FALSE(plain) << testing::PrintToString(c.text);
        EXPECT_EQ(plain.error(), c.error) << testing::PrintToString(c.text);
        auto unique = support::json::parse_unique(c.text);
        ASSERT_FALSE(unique) << testing::PrintToString(c.text);
        EXPECT_EQ(unique.error(), c.error) << testing::PrintToString(c.text);
    }
    // The escaped form is an ordinary character.
    EXPECT_EQ(*parse(R"(["a\u0000b"])"), Json::array({"a\0b"s}));
}

TEST(StrictJson, NestingDeeperThan128Refused) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(128)));
    EXPECT_EQ(parse(nested(129)).error(), "recursion limit exceeded");
    EXPECT_EQ(support::json::parse_unique(nested(129)).error(), "recursion limit exceeded");
    // Far beyond what the stack could take if anything recursed over it.
    EXPECT_FALSE(parse(R"({"a":)" + nested(250000) + R"(,"b":1})"));
    EXPECT_FALSE(support::json::parse_unique(R"({"a":)" + nested(250000) + R"(,"b":1})"));
    // Brackets inside strings, escaped quotes included, are text.
    std::string text = "[\"\\\"[[\"," + nested(127) + "]";
    EXPECT_TRUE(parse(text)) << text;
}

namespace {

// Writes down every event it is given, and refuses the object key "stop" as a reader refuses what it cannot use.
class Recorder final : public support::json::Sax {
public:
    std::string events;

    bool null() override { return put("null"); }
    bool boolean(bool v) override { return put(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return put("i" + std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put("u" + std::to_string(v)); }
    bool number_float(number_float_t, const string_t& s) override { return put("f" + s); }
    bool string(string_t& v) override { return put("s" + v); }
    bool binary(binary_t&) override { return put("binary"); }
    bool key(string_t& k) override { return k == "stop" ? fail("a stop") : put("k" + k); }
    bool start_object(std::size_t) override { return put("{"); }
    bool end_object() override { return put("}"); }
    bool start_array(std::size_t) override { return put("["); }
    bool end_array() override { return put("]"); }

private:
    bool put(const std::string& event) {
        events += event + "|";
        return true;
    }
};

// The events and outcome of a text read whole, or fed in the given pieces.
struct Read {
    std::string events, outcome;
};

Read read_whole(std::string_view text) {
    Recorder r;
    auto done = support::json::sax_parse(text, r);
    return {r.events, done ? "ok" : done.error()};
}

Read read_fed(const std::vector<std::string_view>& pieces) {
    Recorder r;
    auto done = support::json::sax_parse_pieces(r, [&](const support::json::Feed& feed) {
        for (auto piece : pieces)
            if (!feed(piece)) break;
    });
    return {r.events, done ? "ok" : done.error()};
}

}  // namespace

// A text fed in pieces reads as the whole text does, wherever it is cut: inside a key, an escape, a character of
// several bytes, a number or a literal; and it fails as the whole does, cut short, past the nesting limit, with a
// NUL byte, or refused by its reader. (The whole text is refused for its nesting or a NUL before any event; fed,
// the events before the fault have been seen by then.)
TEST(JsonFeed, PiecesReadAsTheWhole) {
    struct Case {
        std::string text;
        bool same_events = true;
    };
    const Case cases[] = {
        {R"({"objects":[{"key":"v1/log/d\u00e9v \"x\"/0001","uploaded":1750000000000},{"key":"é🙂\\","uploaded":-2.5e3}],"more":[true,false,null,18446744073709551615]})"},
        {R"({"objects":[{"key":"a","uploaded":1},{"key":"b")"},
        {R"({"a":1} x)"},
        {R"({"a":"\ud83d"})"},
        {R"({"a":1,"stop":2,"b":3})"},
        {""},
        {std::string(129, '[') + std::string(129, ']'), false},
        {std::string(R"({"a":"x)") + '\0' + R"("})", false},
    };
    for (const auto& c : cases) {
        const Read whole = read_whole(c.text);
        auto check = [&](const std::vector<std::string_view>& pieces, const std::string& how) {
            const Read fed = read_fed(pieces);
            EXPECT_EQ(fed.outcome, whole.outcome) << c.text << how;
            if (c.same_events) {
                EXPECT_EQ(fed.events, whole.events) << c.text << how;
            }
        };
        const std::string_view t(c.text);
        for (std::size_t cut = 0; cut <= t.size(); ++cut)
            check({t.substr(0, cut), t.substr(cut)}, " cut at " + std::to_string(cut));
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < t.size(); ++i) bytes.push_back(t.substr(i, 1));
        check(bytes, " a byte at a time");
    }
    EXPECT_EQ(read_whole(R"({"a":1})").events, "{|ka|u1|}|");
}
