/*
 * Checks how merge() joins a fresh collection with the previous list, and the exact JSON of an
 * entry. Providers named in the keep list are carried over whole, while a fresh entry that failed
 * for a passing reason borrows its old readings. The result puts live providers first.
 */
#include "bl_ai_usage/records.hpp"

#include <gtest/gtest.h>

using namespace bl_ai_usage;

namespace {

// The provider's id doubles as its display name. It is used twice in the return, so it is copied
// and not moved.
ProviderUsage entry(std::string provider, std::string source, std::vector<UsageWindow> windows = {},
                    std::optional<std::string> error = std::nullopt, std::optional<std::string> plan = std::nullopt,
                    std::optional<std::int64_t> as_of = std::nullopt) {
    return {provider, provider, std::move(plan), std::move(windows), std::move(source), as_of, std::move(error)};
}

const UsageWindow five{"five_hour", "five hour", 12.5, 1000, std::nullopt};

std::vector<std::string> order(const std::vector<ProviderUsage>& list) {
    std::vector<std::string> ids;
    for (const auto& p : list) ids.push_back(p.provider);
    return ids;
}

}  // namespace

TEST(Merge, EmptyStaysEmpty) { EXPECT_TRUE(merge({}, {}, {}).empty()); }

TEST(Merge, KeepCopiesOnlyExistingEntries) {
    const std::vector<std::string> keep = {"claude"};
    // Naming a provider to keep does not create an entry when there was none before.
    EXPECT_TRUE(merge({}, keep, {}).empty());
    const std::vector<ProviderUsage> previous = {entry("claude", "live", {five}, std::nullopt, "Max", 5)};
    auto merged = merge(previous, keep, {entry("codex", "local")});
    EXPECT_EQ(order(merged), (std::vector<std::string>{"claude", "codex"}));
    // The whole entry is compared, so its plan and reading time must survive too.
    EXPECT_EQ(merged[0], previous[0]);
}

TEST(Merge, TransientErrorsBorrowTheLastWindows) {
    const std::vector<ProviderUsage> previous = {entry("claude", "live", {five}, std::nullopt, "Max", 5)};
    struct Case {
        ProviderUsage fresh;
        bool inherits;
        std::optional<std::string> plan;
    };
    // "offline" and "rate_limited" borrow, "login_expired" does not. A plan in the fresh entry
    // wins over the old one: "Pro" stays, and only a missing plan becomes "Max".
    const Case cases[] = {
        {entry("claude", "live", {}, "offline", "Pro"), true, "Pro"},
        {entry("claude", "live", {}, "offline"), true, "Max"},
        {entry("claude", "live", {}, "rate_limited"), true, "Max"},
        {entry("claude", "live", {}, "login_expired"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto merged = merge(previous, {}, {c.fresh});
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(merged[0].error, c.fresh.error);
        EXPECT_EQ(merged[0].windows.empty(), !c.inherits) << *c.fresh.error;
        // The old time has to come along with the old windows, or stale readings would pass for
        // new ones.
        EXPECT_EQ(merged[0].as_of, c.inherits ? std::optional<std::int64_t>(5) : std::nullopt);
        EXPECT_EQ(merged[0].plan, c.plan) << *c.fresh.error;
    }
}

TEST(Merge, RateLimitedWithoutEarlierWindowsStaysEmpty) {
    const std::vector<ProviderUsage> previous = {entry("claude", "live", {}, "offline")};
    auto merged = merge(previous, {}, {entry("claude", "live", {}, "rate_limited")});
    EXPECT_TRUE(merged[0].windows.empty());
}

TEST(Merge, LiveProvidersFirstOtherwiseCollectionOrder) {
    // Claude is given last but moves to the front as the live one; the two local entries keep
    // their order.
    auto merged = merge({}, {}, {entry("codex", "local"), entry("antigravity", "local"), entry("claude", "live")});
    EXPECT_EQ(order(merged), (std::vector<std::string>{"claude", "codex", "antigravity"}));
}

TEST(Records, JsonKeysInOrderWithNulls) {
    auto p = entry("codex", "local", {five});
    // The text is compared as a whole, so key order matters, and absent values must be written as
    // null, not left out.
    EXPECT_EQ(support::json::dump(p.to_json()),
              R"({"provider":"codex","name":"codex","plan":null,"windows":[{"id":"five_hour","label":"five hour",)"
              R"("usedPercent":12.5,"resetsAt":1000,"detail":null}],"source":"local","asOf":null,"error":null})");
}
