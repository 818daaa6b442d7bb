#include <algorithm>

#include <gtest/gtest.h>

#include "framework/call.hpp"
#include "framework/page_message.hpp"

namespace {

using framework::Json;
using framework::Reply;

TEST(Reply, AnswersExactlyOnce) {
    std::vector<Json> sent;
    {
        Reply reply([&](Json envelope) { sent.push_back(std::move(envelope)); });
        reply.ok(42);
        reply.fail("late");
        Reply moved = std::move(reply);
        EXPECT_FALSE(moved.pending());
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), R"({"ok":true,"value":42})");
}

TEST(Reply, DroppedUnansweredFailsTheCall) {
    std::vector<Json> sent;
    {
        Reply reply([&](Json envelope) { sent.push_back(std::move(envelope)); });
        Reply moved = std::move(reply);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), R"({"ok":false,"error":"the command ended without a reply"})");
}

}  // namespace

namespace {

// A page's script engine holds ASCII text in one byte a character and other text in two: mostly ASCII goes as
// ASCII with escapes, mostly other characters as they are, and either reads back as the same value.
TEST(PageText, TakesTheShorterFormAndKeepsTheValue) {
    std::string han;
    for (int i = 0; i < 50; ++i) han += "\xe6\xbc\xa2";
    struct Case {
        Json value;
        bool ascii;
    };
    const Case cases[] = {
        {Json{{"ok", true}, {"value", "plain"}}, true},
        {Json{{"ok", true},
              {"value", "caf\xc3\xa9 au lait, \xe2\x80\xa8 \xf0\x9f\x98\x80 and a long tail of plain words"}},
         true},
        {Json{{"ok", false}, {"error", han}}, false},
        {Json{{"ok", true}, {"value", {{han, std::string("nul \0 \"\\", 8)}, {"k", "x"}}}}, false},
        {Json{{"ok", true}, {"value", {{"caf\xc3\xa9", std::string(40, 'x')}}}}, true},
    };
    for (const auto& c : cases) {
        const std::string text = framework::page_message::page_text(c.value);
        const bool ascii = std::all_of(text.begin(), text.end(),
                                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
        EXPECT_EQ(ascii, c.ascii) << text;
        EXPECT_EQ(Json::parse(text), c.value) << text;
    }
}

}  // namespace
