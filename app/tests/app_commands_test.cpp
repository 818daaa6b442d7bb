/*
 * Drives the app's commands by name with JSON arguments and checks both the reply and what is left
 * in the settings, then checks the focus-report statistics directly. The fixture opens a fresh
 * database, hands the state to the app and registers the commands on its dispatcher, so a call
 * passes through argument decoding as well as the command. Many replies are compared as dumped
 * text, which makes key order part of the expectation. The statistics cases need no app: they
 * build reports with chosen latencies and compare totals, median, maximum and the recent list.
 */
#include <gtest/gtest.h>

#include "bl_core/clock.hpp"
#include "bl_core/settings.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/services/focus_reports.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "command_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brimlatch_lib;
using services::focus_reports::FocusReport;
using services::focus_reports::focus_stats;
using support::json::Json;

struct AppCommands : ::testing::Test {
    // Members are destroyed in reverse order, so the folder is declared first to outlast the app
    // built on its path, and the app comes before the commands that refer to it.
    support::TempDir dir;
    std::unique_ptr<framework::App> app = harness::bare_app(dir.path());
    harness::Commands commands{*app};
    std::shared_ptr<state::AppState> state;

    void SetUp() override {
        auto db = bl_core::Db::open(dir / "brimlatch.db", {});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // state.
        ASSERT_TRUE(db);
        state = harness::app_state(*app, std::move(*db), dir.path(), "device");
        app->manage(state);
        commands::register_all(commands.dispatcher());
    }

    Json call(const std::string& cmd, const std::string& args = "{}") { return commands.call(cmd, Json::parse(args)); }

    // Gives the raw stored text, so a string setting keeps its JSON quotes: ar reads back as "ar"
    // with the quotes included.
    std::optional<std::string> stored(const char* key) {
        auto conn = state->db->conn();
        return *bl_core::settings::get_raw(*conn, key);
    }
};

// Latency runs from sending to reporting, not from showing: with latency 30 the report is sent at
// 1000 and reported at 1030. One flag sets both kinds of focus.
FocusReport report(std::string label, std::uint64_t latency, bool focused = true) {
    FocusReport r;
    r.label = std::move(label);
    r.document_focused = focused;
    r.input_focused = focused;
    r.sent_at_ms = 1000;
    r.shown_at_ms = 1001;
    r.reported_at_ms = 1000 + latency;
    return r;
}

}  // namespace

TEST_F(AppCommands, LanguageIsStoredThenHeld) {
    auto set = call("app_set_language", R"({"language":"ar"})");
    EXPECT_EQ(set.dump(), R"({"ok":true,"value":{"pref":"ar","resolved":"ar"}})");
    EXPECT_EQ(stored("ui.language"), "\"ar\"");
    EXPECT_EQ(call("app_get_language").dump(), R"({"ok":true,"value":{"pref":"ar","resolved":"ar"}})");

    // Language codes are case-sensitive, and a refused one must leave the earlier choice in the
    // database.
    auto bad = call("app_set_language", R"({"language":"AR"})");
    EXPECT_FALSE(bad["ok"].get<bool>());
    EXPECT_TRUE(bad["error"].is_string());
    EXPECT_EQ(stored("ui.language"), "\"ar\"");

    // LC_ALL overrides the other locale variables, so the result does not depend on the machine's
    // own language.
    setenv("LC_ALL", "ja_JP.UTF-8", 1);
    EXPECT_EQ(call("app_set_language", R"({"language":"auto"})").dump(),
              R"({"ok":true,"value":{"pref":"auto","resolved":"ja"}})");
    unsetenv("LC_ALL");
    // The preference is stored, not the language it resolved to, so auto can follow a later change
    // of locale.
    EXPECT_EQ(stored("ui.language"), "\"auto\"");
}

TEST_F(AppCommands, OnboardingIsDoneOnceFinished) {
    auto before = call("app_onboarding");
    EXPECT_EQ(before["value"]["done"], false);
    // Only the type is checked here, so either answer passes on the machine running the tests.
    EXPECT_TRUE(before["value"]["offerUinput"].is_boolean());
    EXPECT_TRUE(before["value"]["pasteWorks"].is_boolean());
    EXPECT_EQ(call("app_onboarding_finish").dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(call("app_onboarding")["value"]["done"], true);
    EXPECT_EQ(stored("onboarding.done"), "true");
}

TEST_F(AppCommands, ShowRefusesUnknownTargets) {
    EXPECT_EQ(call("app_show", R"({"target":"Notes"})").dump(),
              R"({"ok":false,"error":{"code":"invalid","message":"unknown target \"Notes\""}})");
    EXPECT_EQ(call("clip_accessibility_request").dump(),
              R"({"ok":false,"error":{"code":"unsupported","message":"only needed on macOS"}})");
}

TEST_F(AppCommands, FocusReportsArriveWithTheirTime) {
    EXPECT_EQ(call("diag_focus_stats").dump(),
              R"({"ok":true,"value":{"total":0,"focused":0,"latencyP50":null,"latencyMax":null,"recent":[]}})");
    // The label is left out. Arguments that cannot be decoded give a plain string as the error,
    // unlike the object with code and message that a command's own refusal gives.
    auto missing = call("diag_focus_report",
                        R"({"report":{"documentFocused":true,"inputFocused":true,"sentAtMs":1,"shownAtMs":2}})");
    ASSERT_TRUE(missing["error"].is_string());
    EXPECT_NE(missing["error"].get<std::string>().find("missing field"), std::string::npos);

    auto sent = bl_core::now_ms();
    // The caller's reportedAtMs of 5 must be replaced by the arrival time, which cannot be before
    // sent. The input is unfocused while the document is focused, and such a report does not count
    // as focused.
    auto ok = call("diag_focus_report",
                   fmt::format(R"({{"report":{{"label":"note-popup","documentFocused":true,)"
                               R"("inputFocused":false,"sentAtMs":{},"shownAtMs":{},"reportedAtMs":5}}}})",
                               sent, sent));
    EXPECT_EQ(ok.dump(), R"({"ok":true,"value":null})");
    auto stats = call("diag_focus_stats")["value"];
    EXPECT_EQ(stats["total"], 1);
    EXPECT_EQ(stats["focused"], 0);
    EXPECT_GE(stats["recent"][0]["reportedAtMs"].get<std::uint64_t>(), sent);
}

TEST(FocusStats, Table) {
    struct Case {
        std::vector<FocusReport> reports;
        std::uint64_t total, focused;
        std::optional<std::uint64_t> p50, max;
    };
    FocusReport late = report("clip-popup", 0);
    // Plain unsigned subtraction of 5000 from 1000 would wrap to a huge latency.
    late.sent_at_ms = 5000;  // sent after its arrival: counts as 0
    // The median is the sorted element at index n/2, so 10, 20, 30, 40 gives 30, not 25. Unfocused
    // reports still count towards total and latency, while those labelled main count towards
    // nothing.
    const Case cases[] = {
        {{report("clip-popup", 30), report("note-popup", 10), report("clip-popup", 20)}, 3, 3, 20, 30},
        {{report("clip-popup", 10), report("clip-popup", 20), report("clip-popup", 30),
          report("clip-popup", 40, false)},
         4,
         3,
         30,
         40},
        {{report("main", 99), report("clip-popup", 5)}, 1, 1, 5, 5},
        {{report("main", 99)}, 0, 0, std::nullopt, std::nullopt},
        {{late}, 1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        auto s = focus_stats(c.reports);
        EXPECT_EQ(s.total, c.total);
        EXPECT_EQ(s.focused, c.focused);
        EXPECT_EQ(s.latency_p50, c.p50);
        EXPECT_EQ(s.latency_max, c.max);
    }
}

TEST(FocusStats, RecentHoldsTheLastTenNewestFirst) {
    std::vector<FocusReport> reports;
    // Latencies 0 to 11 go in oldest first, so the ten kept run from 11 down to 2.
    for (std::uint64_t i = 0; i < 12; ++i) reports.push_back(report("note-popup", i));
    auto s = focus_stats(reports);
    EXPECT_EQ(s.total, 12u);
    ASSERT_EQ(s.recent.size(), 10u);
    EXPECT_EQ(s.recent.front().latency_ms(), 11u);
    EXPECT_EQ(s.recent.back().latency_ms(), 2u);
}

TEST(FocusStats, CountOnlyTheNewestThousandReports) {
    services::focus_reports::FocusReports reports;
    // Five slow, unfocused reports come first; once they have gone, every kept report is focused and quick.
    for (int i = 0; i < 5; ++i) reports.add(report("clip-popup", 900, false));
    // Each latency from 0 to 99 occurs ten times, so index 500 of the sorted thousand holds 50.
    // One slow report left over would raise the maximum to 900.
    for (std::uint64_t i = 0; i < 1000; ++i) reports.add(report("note-popup", i % 100));
    auto s = reports.stats();
    EXPECT_EQ(s.total, 1000u);
    EXPECT_EQ(s.focused, 1000u);
    EXPECT_EQ(s.latency_p50, 50u);
    EXPECT_EQ(s.latency_max, 99u);
    EXPECT_EQ(s.recent.front().latency_ms(), 99u);
}
