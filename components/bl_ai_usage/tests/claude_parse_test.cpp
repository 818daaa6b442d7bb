/*
 * Checks how a Claude usage reply becomes a list of usage windows, and how the timestamps in it
 * become Unix milliseconds. The tables go from a bare day count through timestamps to whole JSON
 * replies, each pairing a literal input with its exact result. Unreadable input must give an empty
 * optional or no window.
 */
#include "bl_ai_usage/claude.hpp"

#include <gtest/gtest.h>

using namespace bl_ai_usage;
using support::json::parse;

// 2000-03-01 sits just after a leap day: 10957 days up to 1 January, plus 31 and 29, make 11017.
// The day before the epoch must come out as -1, not 0.
TEST(DaysFromCivil, KnownDays) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2025, 6, 12), 20251);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
}

TEST(Rfc3339, Table) {
    const std::int64_t ten = 1749722400000;  // 2025-06-12T10:00:00Z
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // The offset is subtracted, so 12:00+02:00 and 08:30-01:30 are both 10:00 UTC; a missing zone
    // counts as UTC. Fractions are cut to milliseconds: .123456 adds 123.
    const Case cases[] = {
        {"2025-06-12T10:00:00Z", ten},
        {"2025-06-12T12:00:00+02:00", ten},
        {"2025-06-12T08:30:00-01:30", ten},
        {"2025-06-12T12:00:00+02", ten},
        {"2025-06-12T10:00:00.5Z", ten + 500},
        {"2025-06-12T10:00:00.123456Z", ten + 123},
        {"2025-06-12T10:00:00.Z", ten},
        {"  2025-06-12T10:00:00Z \n", ten},
        {"2025-06-12T10:00:00", ten},
        {"2025-06-12 10:00:00Z", std::nullopt},
        {"2025-06-12T10:00Z", std::nullopt},
        {"2025-06T10:00:00Z", std::nullopt},
        {"2025-06-1x2T10:00:00Z", std::nullopt},
        {"2025-06-12T10:00:00.abcZ", std::nullopt},
        {"", std::nullopt},
        // Hostile values must give nothing rather than overflow.
        {"9223372036854775807-12-31T23:59:59Z", std::nullopt},
        {"2025-06-12T9223372036854775807:00:00Z", std::nullopt},
        {"2025-06-12T10:00:00+9223372036854775807", std::nullopt},
        {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
    // Out-of-range fields are not checked; they enter the arithmetic.
    EXPECT_EQ(*parse_rfc3339_ms("2025-06-12T25:00:00Z"), ten + 15 * 3600 * 1000);
}

namespace {
// The cast drops the fraction, so 33.3 prints as 33. A window without a percentage prints no "="
// at all, which keeps it apart from one at 0.
std::string ids(const std::vector<UsageWindow>& ws) {
    std::string out;
    for (const auto& w : ws)
        out += w.id + "(" + w.label + ")" +
               (w.used_percent ? "=" + std::to_string(static_cast<int>(*w.used_percent)) : "") + ";";
    return out;
}
}  // namespace

TEST(ClaudeParse, Replies) {
    struct Case {
        const char* reply;
        const char* windows;
    };
    // A "limits" list wins over the named members: 40 is reported, not the 10 of five_hour. A
    // percentage given as text is dropped but its window stays, and even a bare 5 in the list
    // yields a "limit" window. When "limits" is no list, the named members are used.
    const Case cases[] = {
        {R"({"limits":[{"kind":"session_limit","group":"session","percent":40}],"five_hour":{"utilization":10}})",
         "five_hour(session limit)=40;"},
        {R"({"seven_day":{"utilization":33.3,"resets_at":"2025-06-12T10:00:00Z"}})", "weekly(seven day)=33;"},
        {R"({"limits":[{"kind":"weekly_opus","group":"weekly"},{"kind":"weekly_all","group":"weekly","percent":"7"}]})",
         "weekly_opus(weekly opus);weekly(weekly all);"},
        {R"({"limits":[5,{"group":"other"}]})", "limit(limit);limit(limit);"},
        {R"({"limits":{},"five_hour":[],"seven_day_opus":{},"seven_day_sonnet":{"utilization":1}})",
         "weekly_opus(seven day opus);weekly_sonnet(seven day sonnet)=1;"},
        {R"({"extra_usage":{"is_enabled":false,"used_credits":5,"utilization":3}})", "extra_off(extra usage);"},
        {R"([1,2])", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(claude::parse(*parse(c.reply))), c.windows) << c.reply;
    // The fields are compared directly because ids() casts to int, which is undefined for 1e308.
    auto huge = claude::parse(
        *parse(R"({"five_hour":{"utilization":1e308,"resets_at":"99999999999-01-01T00:00:00Z"}})"));
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(huge[0].used_percent, 1e308);
    EXPECT_EQ(huge[0].resets_at, std::nullopt);
}

TEST(ClaudeParse, ExtraUsageAmounts) {
    struct Case {
        const char* extra;
        std::optional<double> percent;
        std::optional<std::string> detail;
    };
    // Credits are divided by ten to the power of decimal_places: 1234 with 2 places is 12.34. A
    // missing or negative count works like 2, so 7 becomes 0.07. 1125 with 3 places is exactly
    // 1.125 and rounds to the even 1.12.
    const Case cases[] = {
        {R"({"is_enabled":true,"decimal_places":2,"used_credits":1234,"monthly_limit":5000,"utilization":24.68})",
         24.68, "12.34 USD / 50.00 USD"},
        {R"({"is_enabled":true,"used_credits":1234,"currency":"EUR"})", std::nullopt, "12.34 EUR"},
        {R"({"is_enabled":true,"decimal_places":0,"used_credits":7})", std::nullopt, "7.00 USD"},
        {R"({"is_enabled":true,"decimal_places":-1,"used_credits":7})", std::nullopt, "0.07 USD"},
        {R"({"is_enabled":true,"monthly_limit":100})", std::nullopt, std::nullopt},
        {R"({"is_enabled":true,"decimal_places":3,"used_credits":1125})", std::nullopt, "1.12 USD"},
    };
    for (const auto& c : cases) {
        auto reply = *parse(std::string(R"({"extra_usage":)") + c.extra + "}");
        auto ws = claude::parse(reply);
        ASSERT_EQ(ws.size(), 1u) << c.extra;
        EXPECT_EQ(ws[0].id, "extra");
        EXPECT_EQ(ws[0].label, "extra usage");
        EXPECT_EQ(ws[0].used_percent, c.percent) << c.extra;
        EXPECT_EQ(ws[0].detail, c.detail) << c.extra;
    }
}
