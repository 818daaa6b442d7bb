/*
 * Checks how a ring choice is read from JSON text and how a usage snapshot is written to it. The
 * reading side is a table of inputs run through one loop; the writing side compares whole dumped
 * strings, so a renamed, reordered or dropped key fails the test. The last check joins the two by
 * reading a written choice back.
 */
#include "bl_ai_usage/snapshot.hpp"

#include <gtest/gtest.h>

using namespace bl_ai_usage;

TEST(RingChoiceRead, ObjectOrPair) {
    struct Case {
        const char* text;
        // Set for input that must parse; when empty, `error` must hold the exact message, since
        // the loop compares against it.
        std::optional<RingChoice> choice;
        const char* error;
    };
    // Objects take their keys in any order and ignore unknown ones, but a repeated key is an error
    // even when both values are valid. Arrays are positional, provider first, and need exactly two
    // elements.
    const Case cases[] = {
        {R"({"provider":"codex","window":"five_hour"})", RingChoice{"codex", "five_hour"}, nullptr},
        {R"({"window":"weekly","extra":1,"provider":"claude"})", RingChoice{"claude", "weekly"}, nullptr},
        {R"(["codex","five_hour"])", RingChoice{"codex", "five_hour"}, nullptr},
        {R"({"provider":"codex"})", std::nullopt, "missing field `window`"},
        {R"({"window":"five_hour"})", std::nullopt, "missing field `provider`"},
        {R"({"provider":"codex","window":"five_hour","provider":"claude"})", std::nullopt,
         "duplicate field `provider`"},
        {R"(["codex"])", std::nullopt, "invalid length 1, expected struct RingChoice with 2 elements"},
        {R"(["codex","five_hour","x"])", std::nullopt, "invalid length 3, expected struct RingChoice with 2 elements"},
        {R"({"provider":"codex","window":5})", std::nullopt, "invalid type: expected a string, found number"},
        {R"([1,"five_hour"])", std::nullopt, "invalid type: expected a string, found number"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct RingChoice"},
        {R"("codex")", std::nullopt, "invalid type: string, expected struct RingChoice"},
    };
    for (const auto& c : cases) {
        auto read = RingChoice::parse(c.text);
        if (c.choice) {
            // ASSERT rather than EXPECT: the next line dereferences the result, which is undefined
            // without a value. The first failure here also ends the loop, leaving later cases
            // unrun.
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.choice) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
}

TEST(UsageSnapshotJson, KeysInOrderWithNulls) {
    UsageSnapshot fresh;
    // Unset optionals are written as null, not left out, and `trayEnabled` starts out true.
    EXPECT_EQ(support::json::dump(fresh.to_json()),
              R"({"providers":[],"updatedAt":null,"headline":null,"ringShows":null,"ring":null,"trayEnabled":true,)"
              R"("claudeKeychain":null})");
    // `ring` stays unset here, to show that it is written independently of `ringShows`.
    UsageSnapshot s;
    s.providers.push_back({"codex", "Codex", std::nullopt, {}, "local", 5, "no_data"});
    s.updated_at = 7;
    s.headline = 42.5;
    s.ring_shows = RingChoice{"codex", "five_hour"};
    s.tray_enabled = false;
    s.claude_keychain = false;
    auto text = support::json::dump(s.to_json());
    EXPECT_EQ(
        text,
        R"({"providers":[{"provider":"codex","name":"Codex","plan":null,"windows":[],"source":"local","asOf":5,)"
        R"("error":"no_data"}],"updatedAt":7,"headline":42.5,"ringShows":{"provider":"codex","window":"five_hour"},)"
        R"("ring":null,"trayEnabled":false,"claudeKeychain":false})");
    EXPECT_EQ(RingChoice::from_json(s.to_json()["ringShows"]).value(), *s.ring_shows);
}
