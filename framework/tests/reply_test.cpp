#include <gtest/gtest.h>

#include "framework/call.hpp"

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
