// show and toggle on the real three windows under a private X server, with the test page in each.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "brimlatch_lib/windows/windows.hpp"
#include "framework/testing.hpp"
#include "support/temp_dir.hpp"
#include "command_harness.hpp"

namespace {

using brimlatch_lib::windows::Target;
namespace windows = brimlatch_lib::windows;
using support::json::Json;

// A fixed sending time that can be matched exactly in the payloads, and small enough that a real
// clock reading in milliseconds is greater.
constexpr std::uint64_t sent = 1234;
const std::vector<std::string> labels = {"main", "note-popup", "clip-popup"};

// Opens the three windows hidden, each with its page loaded. `dir` is declared before `host`, so
// the directory is removed after the host that uses it is gone.
struct Fixture {
    support::TempDir dir;
    framework::testing::PageHost host{dir.path()};
    int wakes = 0;

    Fixture() {
        host.app().manage(std::make_shared<windows::SyncWake>(windows::SyncWake{[this] { ++wakes; }}));
        for (auto config : brimlatch_lib::harness::loaded_windows()) host.open(config);
        // Every page has loaded before the case starts.
        for (const auto& label : labels) host.scenario(label, "events");
    }

    // The label must belong to an open window, as the pointer is used unchecked.
    framework::Window& w(const std::string& label) { return *host.app().window(label); }

    void bring_up(const std::string& label, bool focused) {
        ASSERT_TRUE(w(label).show());
        if (focused) {
            ASSERT_TRUE(w(label).focus());
        }
        // Showing and focusing take effect later, through the X server, so events are pumped until
        // the window reports them. A query that fails counts as not there yet.
        ASSERT_TRUE(framework::testing::pump_until([&] {
            return w(label).is_visible().value_or(false) && (!focused || w(label).has_focus().value_or(false));
        })) << label;
    }

    std::set<std::string> visible() {
        std::set<std::string> out;
        for (const auto& label : labels)
            if (w(label).is_visible().value_or(false)) out.insert(label);
        return out;
    }

    // The window events a page received (not the test's own), as "name payload" lines.
    std::vector<std::string> events(const std::string& label) {
        std::vector<std::string> out;
        Json report = host.scenario(label, "events");
        for (const auto& e : report["received"]) {
            std::string name = e["name"];
            if (!name.starts_with("window://")) continue;
            Json payload = e["payload"];
            // The shown time is the clock's; that it is real is enough.
            if (payload.is_object() && payload.contains("shownAtMs")) {
                // The real time cannot be predicted, so it is checked to be above 1234 and then
                // replaced with `now`, which lets the line be compared as text.
                EXPECT_GT(payload["shownAtMs"].get<std::uint64_t>(), sent);
                payload["shownAtMs"] = "now";
            }
            // Parsing into plain `nlohmann::json` sorts the keys, so these lines do not depend on
            // the order the payload had; a separate test below checks that order.
            out.push_back(name + " " + nlohmann::json::parse(payload.dump()).dump());
        }
        return out;
    }
};

TEST(Windows, ShowAndToggleRules) {
    enum class Op { Show, Toggle };
    struct Case {
        const char* what;
        std::vector<std::string> up;  // visible before, in order
        std::string focused;          // which of them has the focus ("" none)
        Op op;
        Target target;
        std::set<std::string> visible_after;
        std::vector<std::string> main_events, note_events, clip_events;
        int wakes;
    };
    const std::string shown_notes = R"(window://shown {"sentAtMs":1234,"shownAtMs":"now","tab":"notes"})";
    const std::string shown_none = R"(window://shown {"sentAtMs":1234,"shownAtMs":"now","tab":null})";
    const std::string shown_ports = R"(window://shown {"sentAtMs":1234,"shownAtMs":"now","tab":"ports"})";
    // Notes, Ports and Main share the main window and differ in the tab they name. Sync is woken
    // when Notes, Main or QuickNote is shown, not for Clipboard or Ports, and not when a toggle
    // hides a window or hands the choice to the page.
    const Case cases[] = {
        {"show notes on a hidden main", {}, "", Op::Show, Target::Notes, {"main"}, {shown_notes}, {}, {}, 1},
        {"show clipboard leaves main alone",
         {"main"},
         "main",
         Op::Show,
         Target::Clipboard,
         {"main", "clip-popup"},
         {},
         {},
         {shown_none},
         0},
        {"show ports does not wake sync", {}, "", Op::Show, Target::Ports, {"main"}, {shown_ports}, {}, {}, 0},
        {"show main has no tab", {}, "", Op::Show, Target::Main, {"main"}, {shown_none}, {}, {}, 1},
        {"toggle hidden quick note shows it",
         {},
         "",
         Op::Toggle,
         Target::QuickNote,
         {"note-popup"},
         {},
         {shown_none},
         {},
         1},
        {"toggle focused quick note hides it",
         {"note-popup"},
         "note-popup",
         Op::Toggle,
         Target::QuickNote,
         {},
         {},
         {},
         {},
         0},
        {"toggle unfocused quick note focuses it",
         {"note-popup", "main"},
         "main",
         Op::Toggle,
         Target::QuickNote,
         {"main", "note-popup"},
         {},
         {shown_none},
         {},
         1},
        {"toggle ports on focused main asks the page",
         {"main"},
         "main",
         Op::Toggle,
         Target::Ports,
         {"main"},
         {R"(window://toggle-tab "ports")"},
         {},
         {},
         0},
        {"toggle main on focused main hides it", {"main"}, "main", Op::Toggle, Target::Main, {}, {}, {}, {}, 0},
        {"toggle clipboard from the quick note",
         {"note-popup"},
         "note-popup",
         Op::Toggle,
         Target::Clipboard,
         {"note-popup", "clip-popup"},
         {},
         {},
         {shown_none},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so that no focus, received event or wake carries over from
        // the case before.
        Fixture f;
        // The order matters: with `note-popup` then `main`, the popup is up first and `main` takes
        // the focus last, which leaves the popup visible but unfocused.
        for (const auto& label : c.up) f.bring_up(label, label == c.focused);
        if (c.op == Op::Show) windows::show(f.host.app(), c.target, sent);
        else windows::toggle(f.host.app(), c.target, sent);
        EXPECT_EQ(f.events("main"), c.main_events);
        EXPECT_EQ(f.events("note-popup"), c.note_events);
        EXPECT_EQ(f.events("clip-popup"), c.clip_events);
        EXPECT_EQ(f.visible(), c.visible_after);
        EXPECT_EQ(f.wakes, c.wakes);
    }
}

TEST(Windows, ShownKeepsItsKeyOrder) {
    // Compared as dumped text, without the sorting that `events` does, so a changed key order
    // fails here.
    EXPECT_EQ(windows::to_json({1, 2, "notes"}).dump(), R"({"sentAtMs":1,"shownAtMs":2,"tab":"notes"})");
    EXPECT_EQ(windows::to_json({1, 2, std::nullopt}).dump(), R"({"sentAtMs":1,"shownAtMs":2,"tab":null})");
}

TEST(Windows, CloseHidesAndOnlyPopupsHideOnFocusLoss) {
    Fixture f;
    for (const auto& label : labels) f.bring_up(label, false);
    // The events are handed to the handler directly, so the result does not depend on which window
    // the X server gave the focus. `clip-popup` goes away, while `main` stays for the same event.
    windows::on_window_event(f.w("main"), framework::WindowEvent::FocusLost);
    windows::on_window_event(f.w("clip-popup"), framework::WindowEvent::FocusLost);
    EXPECT_EQ(f.visible(), (std::set<std::string>{"main", "note-popup"}));
    windows::on_window_event(f.w("main"), framework::WindowEvent::CloseRequested);
    EXPECT_EQ(f.visible(), (std::set<std::string>{"note-popup"}));
    // Closing hides the window but keeps it, so it can be shown again later.
    ASSERT_NE(f.host.app().window("main"), nullptr);
}

// A page loaded again starts as on its first load: only where its window shows is it told it is shown.
TEST(Windows, AReloadedPageOfAShownWindowIsToldItShows) {
    Fixture f;
    f.bring_up("main", false);
    windows::on_window_event(f.w("main"), framework::WindowEvent::PageReloaded);
    windows::on_window_event(f.w("note-popup"), framework::WindowEvent::PageReloaded);
    // The sending time is not the test's `sent` here, since no show was requested, so just the
    // start of the payload is compared. `note-popup` is open but hidden and must get nothing.
    auto main = f.events("main");
    ASSERT_EQ(main.size(), 1u);
    EXPECT_TRUE(main[0].starts_with(R"(window://shown {"sentAtMs":)")) << main[0];
    EXPECT_TRUE(f.events("note-popup").empty());
}

// Targets whose window was never made: show logs it and wakes nothing, toggle does nothing, and the window that
// does exist is neither shown nor told anything.
TEST(Windows, MissingWindowIsOnlyLogged) {
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    // The pattern keeps the bare message, without time or level, so lines can be compared exactly.
    sink->set_pattern("%v");
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    support::TempDir dir;
    framework::testing::PageHost host(dir.path());
    int wakes = 0;
    host.app().manage(std::make_shared<windows::SyncWake>(windows::SyncWake{[&] { ++wakes; }}));
    // Opens just the third window, `clip-popup`, so neither the main window that Notes needs nor
    // the popup that QuickNote needs exists.
    host.open(brimlatch_lib::harness::loaded_windows()[2]);
    host.scenario("clip-popup", "events");

    windows::show(host.app(), Target::Notes, sent);
    windows::toggle(host.app(), Target::QuickNote, sent);

    Json report = host.scenario("clip-popup", "events");
    // The old logger comes back before the checks and before `lines` goes out of scope, as the
    // sink holds a reference to that stream.
    spdlog::set_default_logger(previous);
    std::vector<std::string> logged;
    std::istringstream text(lines.str());
    for (std::string line; std::getline(text, line);)
        if (line.starts_with("brimlatch_lib::windows:")) logged.push_back(line);
    EXPECT_EQ(logged, (std::vector<std::string>{"brimlatch_lib::windows: window missing label=main"}));
    EXPECT_EQ(wakes, 0);
    // Here a failed query counts as visible, the opposite of the helpers above, so that it fails
    // the test instead of passing as hidden.
    EXPECT_FALSE(host.app().window("clip-popup")->is_visible().value_or(true));
    for (const auto& e : report["received"])
        EXPECT_FALSE(e["name"].get<std::string>().starts_with("window://")) << e.dump();
}

}  // namespace
