/*
 * Checks how a filter text decides which level and target pairs are logged, and how a message and
 * its fields become one line. The filter belongs to the whole process, so the tests that change it
 * end by setting info.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

using support::log::Level;

TEST(LogFilter, LongestTargetPrefixWins) {
    ASSERT_TRUE(support::log::set_filter("warn,bl_core=info,bl_core::db=debug"));
    struct Case {
        Level level;
        const char* target;
        bool on;
    };
    // bl_core::dbx falls under bl_core=info, so debug is off; brimlatch_lib::shell matches neither
    // prefix and gets the bare warn.
    const Case cases[] = {
        {Level::Info, "brimlatch_lib::shell", false},
        {Level::Warn, "brimlatch_lib::shell", true},
        {Level::Info, "bl_core::settings", true},
        {Level::Debug, "bl_core::settings", false},
        {Level::Debug, "bl_core::db", true},
        {Level::Debug, "bl_core::dbx", false},  // a prefix must end at a path separator
        {Level::Trace, "bl_core::db", false},
    };
    for (const auto& c : cases) EXPECT_EQ(support::log::enabled(c.level, c.target), c.on) << c.target;
    support::log::set_filter("info");
}

TEST(LogFilter, NonsenseLeavesTheFilterAlone) {
    ASSERT_TRUE(support::log::set_filter("error"));
    EXPECT_FALSE(support::log::set_filter("=,="));
    // Warn would be on under info, so off here shows that error still holds.
    EXPECT_FALSE(support::log::enabled(Level::Warn, "x"));
    support::log::set_filter("info");
}

TEST(LogRender, FieldsFollowTheMessage) {
    EXPECT_EQ(support::log::render("bl_core::db", "applied migration", {{"module", "notes"}, {"version", 2}}),
              "bl_core::db: applied migration module=notes version=2");
    EXPECT_EQ(support::log::render("t", "m", {{"error", "no such \"table\""}}), R"(t: m error="no such \"table\"")");
}
