// The program's tray menu on the real indicator, read and clicked over dbusmenu through a watcher of ours, with
// the three windows and their test pages, the real command dispatcher and a clipboard service on a database file.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/db.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/services/updater.hpp"
#include "brimlatch_lib/tray/tray.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "command_harness.hpp"
#include "framework/testing.hpp"
#include "framework/tray.hpp"
#include "framework/tray_watcher.hpp"
#include "log_lines.hpp"
#include "tray_host.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brimlatch_lib;
using framework::testing::MenuEntry;
using framework::testing::pump_until;
using support::json::Json;

// The whole menu as menu_text writes it, each entry ended by "|". The mark is "[x]" while
// recording and "[ ]" while paused. `shows` compares the full string, so an entry added, renamed
// or moved has to be changed in all four constants.
const std::string kEn =
    "New Quick Note|Notes|Clipboard History|Ports|---|Save Clipboard History [x]|---|Open Brimlatch|Quit Brimlatch|";
const std::string kEnPaused =
    "New Quick Note|Notes|Clipboard History|Ports|---|Save Clipboard History [ ]|---|Open Brimlatch|Quit Brimlatch|";
const std::string kVi =
    "Ghi chú nhanh mới|Ghi chú|Lịch sử bộ nhớ tạm|Cổng|---|Lưu lịch sử bộ nhớ tạm [x]|---|Mở Brimlatch|"
    "Thoát Brimlatch|";
const std::string kViPaused =
    "Ghi chú nhanh mới|Ghi chú|Lịch sử bộ nhớ tạm|Cổng|---|Lưu lịch sử bộ nhớ tạm [ ]|---|Mở Brimlatch|"
    "Thoát Brimlatch|";

// The wall clock of the clipboard service, which a case moves on to let a timed pause run out.
std::atomic<std::int64_t> wall_offset = 0;

struct TrayFixture : harness::TrayHost {
    // The order matters: the state exists before `serve` manages it, `serve` sets up the tray
    // plugin before `tray::build` uses it, and the item can be found only after that. A step that
    // fails throws, so no case runs on half a setup.
    explicit TrayFixture(bool paused = false) {
        framework::App& app = host.app();
        for (auto config : brimlatch_lib::harness::loaded_windows()) host.open(config);
        for (const auto* label : {"main", "note-popup", "clip-popup"}) host.scenario(label, "events");
        make_state([this](bl_core::Conn& conn) {
            auto clocks = bl_clipboard::ClipboardService::system_clocks();
            // The inner `wall` is a copy of the system clock taken before the member is replaced,
            // so the new clock does not call itself. The offset is read at each call, which lets a
            // case move the time of a service already running.
            clocks.wall = [wall = clocks.wall] { return wall() + wall_offset.load(); };
            return std::make_unique<bl_clipboard::ClipboardService>(
                conn, dir.path() / "clips", [](const auto&) {}, clocks);
        });
        // The offset is global and outlives a fixture, so without this the 120'000 of one case
        // would carry over into the next.
        wall_offset = 0;
        state->updater.seams.relabel = tray::relabel;
        serve();
        // Paused before the tray is built, so that the first menu has to take its mark from the
        // state and not from a later change.
        if (paused && !state->clipboard->set_paused(*state->db, true, std::nullopt)) throw std::runtime_error("pause");
        auto built = tray::build(app, state->clipboard->is_paused());
        if (!built) throw std::runtime_error("the tray icon could not be made");
        if (!find_item(tray::kIconId)) throw std::runtime_error("no item registered");
    }

    // Clicks the first entry whose label equals `label`, in the language the menu has now and
    // without the "[x]" mark. The id comes from a layout read just before the click. Callers wait
    // for the effect with pump_until afterwards.
    bool pick(const std::string& label) {
        auto menu = entries();
        for (const auto& e : menu)
            if (e.label == label) return framework::testing::click(item, e.id);
        ADD_FAILURE() << "no entry " << label << " in " << framework::testing::menu_text(menu);
        return false;
    }
    // A query that fails counts as hidden. The label must be that of an open window, since the
    // result of the lookup is used directly.
    bool visible(const char* label) { return host.app().window(label)->is_visible().value_or(false); }
};

TEST(TrayMenu, TheItemAndItsLayoutFollowLanguageAndRecording) {
    TrayFixture f;
    auto props = framework::testing::item_properties(f.item);
    EXPECT_EQ(props["Id"], "brimlatch");
    EXPECT_EQ(props["Title"], "Brimlatch");
    EXPECT_EQ(props["Status"], "Active");

    struct Step {
        const char* what;
        // Null for a row that checks the state as the fixture left it.
        const char* cmd;
        const char* args;
        std::string menu;  // empty: not compared
        bool paused;
        const char* direction;
    };
    // The rows share one fixture and build on each other, so their order counts: "language ar" is
    // still paused because of the row before it, and "language en" therefore expects kEnPaused.
    const Step steps[] = {
        {"start", nullptr, nullptr, kEn, false, "ltr"},
        {"language vi", "app_set_language", R"({"language":"vi"})", kVi, false, "ltr"},
        // A pause from a command moves the mark and never runs the tray's handler, which would switch it back.
        {"pause", "clip_set_paused", R"({"paused":true})", kViPaused, true, "ltr"},
        {"language ar", "app_set_language", R"({"language":"ar"})", "", true, "rtl"},
        {"language en", "app_set_language", R"({"language":"en"})", kEnPaused, true, "ltr"},
        {"resume", "clip_set_paused", R"({"paused":false})", kEn, false, "ltr"},
    };
    for (const auto& s : steps) {
        if (s.cmd) {
            // Fatal, because the later rows rely on what this command changed.
            ASSERT_EQ(f.call(s.cmd, s.args)["ok"], true) << s.what;
        }
        if (!s.menu.empty()) EXPECT_TRUE(f.shows(s.menu)) << s.what;
        EXPECT_EQ(f.state->clipboard->is_paused(), s.paused) << s.what;
        std::string direction;
        // Polled, as the direction may follow the command late. A failed read becomes "", which
        // matches no row, and the last value read goes into the message.
        EXPECT_TRUE(pump_until([&] {
            return (direction = framework::testing::menu_text_direction(f.item).value_or("")) == s.direction;
        })) << s.what
            << ": " << direction;
    }
}

TEST(TrayMenu, StartsWithTheMarkOfARecordingPausedAtStart) {
    TrayFixture f(true);
    // No command has run since the tray was built, so the mark comes from the value given to
    // `tray::build`.
    EXPECT_TRUE(f.shows(kEnPaused));
}

TEST(TrayMenu, EachItemShowsItsWindow) {
    TrayFixture f;
    struct Case {
        const char* label;
        // The exact set of windows: one shown in addition fails the case too.
        std::set<std::string> visible;
        const char* tab;  // the tab the main page was asked for, "" none
    };
    const Case cases[] = {
        {"New Quick Note", {"note-popup"}, ""},    {"Notes", {"main"}, "notes"},
        {"Clipboard History", {"clip-popup"}, ""}, {"Ports", {"main"}, "ports"},
        {"Open Brimlatch", {"main"}, ""},
    };
    const char* labels[] = {"main", "note-popup", "clip-popup"};
    for (const auto& c : cases) {
        // "Open Brimlatch" follows "Ports" and both expect only main. Were main still visible, the
        // wait below would pass before the click had done anything.
        for (const auto* label : labels) ASSERT_TRUE(f.host.app().window(label)->hide());
        ASSERT_TRUE(
            pump_until([&] { return !f.visible("main") && !f.visible("note-popup") && !f.visible("clip-popup"); }));
        ASSERT_TRUE(f.pick(c.label));
        std::set<std::string> seen;
        EXPECT_TRUE(pump_until([&] {
            // Filled anew in each round, so a window seen once and hidden since does not stay in
            // the set.
            seen.clear();
            for (const auto* label : labels)
                if (f.visible(label)) seen.insert(label);
            return seen == c.visible;
        })) << c.label
            << ": " << seen.size();
        // `shown` reads what the main page heard, so the popup cases have no tab to compare.
        if (c.visible.contains("main")) {
            Json shown = f.shown();
            EXPECT_FALSE(shown.is_null()) << c.label;
            Json tab = shown.value("tab", Json());
            // A missing or null tab reads as "", which is what "Open Brimlatch" expects.
            EXPECT_EQ(tab.is_null() ? "" : tab.get<std::string>(), c.tab) << c.label << " " << shown.dump();
        }
    }
    // Recording is untouched by every one of them.
    EXPECT_FALSE(f.state->clipboard->is_paused());
}

// The update item leads the menu exactly while an update is available, and picking it shows the main window; the
// pages hear every status change.
TEST(TrayMenu, TheUpdateItemShowsWhileAnUpdateIsAvailable) {
    TrayFixture f;
    namespace updater = services::updater;
    ASSERT_TRUE(f.shows(kEn));
    updater::set(f.host.app(), f.state->updater, updater::status::Available{"1.1.0", std::nullopt, std::nullopt, {}});
    EXPECT_TRUE(f.shows("Update to 1.1.0…|---|" + kEn));
    // Hidden first, so that main being visible afterwards comes from the pick.
    ASSERT_TRUE(f.host.app().window("main")->hide());
    ASSERT_TRUE(f.pick("Update to 1.1.0…"));
    EXPECT_TRUE(pump_until([&] { return f.visible("main"); }));
    // This status carries a version too, yet the item must go: it depends on the state being
    // available, not on a version being known.
    updater::set(f.host.app(), f.state->updater, updater::status::Downloading{"1.1.0", 0, std::nullopt});
    EXPECT_TRUE(f.shows(kEn));
    auto heard = harness::received(f.host, "main", "update://status");
    // One event for each of the two `set` calls, so the pick in between sent no status of its own.
    // Fatal, as the next line indexes the second.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1]["status"]["state"], "downloading");
}

TEST(TrayMenu, PickingRecordingSwitchesItFromWhatItIsNow) {
    struct Case {
        const char* what;
        bool paused;
        std::optional<std::uint32_t> minutes;
        std::int64_t later_ms;  // how far the clock moves on before the pick
        bool paused_after;
        std::string menu;
    };
    // In the last row a pause of 1 minute ends at 60'000 ms and the clock moves on by 120'000, so
    // recording is on again at the pick and the pick pauses it. A switch based on the stored pause
    // alone would resume instead.
    const Case cases[] = {
        {"recording", false, std::nullopt, 0, true, kEnPaused},
        {"paused without end", true, std::nullopt, 0, false, kEn},
        {"pause whose end passed", true, 1, 120'000, true, kEnPaused},
    };
    for (const auto& c : cases) {
        // A new fixture for each row gives it its own database and sets the clock offset back to
        // 0.
        TrayFixture f;
        ASSERT_TRUE(f.state->clipboard->set_paused(*f.state->db, c.paused, c.minutes)) << c.what;
        // Moved only after the pause is set. Moved earlier, it would shift the end of the pause as
        // well, and the pause would still be running at the pick.
        wall_offset = c.later_ms;
        ASSERT_TRUE(f.pick("Save Clipboard History")) << c.what;
        ASSERT_TRUE(pump_until([&] { return f.state->clipboard->is_paused() == c.paused_after; })) << c.what;
        auto status = f.state->clipboard->status();
        EXPECT_EQ(status.paused, c.paused_after) << c.what;
        // A pause made from the tray has no end, and the one-minute end of the last row must not
        // remain.
        EXPECT_EQ(status.paused_until, std::nullopt) << c.what;
        EXPECT_TRUE(f.shows(c.menu)) << c.what;
    }
}

TEST(TrayMenu, AFailedSwitchIsLoggedAndTheMarkShowsTheRealState) {
    TrayFixture f;
    harness::LogLines log;
    {
        auto conn = f.state->db->conn();
        ASSERT_TRUE(conn);
        auto* raw = conn->raw();
        // Both triggers are needed to refuse a setting whether it is new or already stored. They
        // belong to the database schema, so they also hold on other connections to this file.
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, "
                               "'read only'); END; CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN "
                               "SELECT RAISE(ABORT, 'read only'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ASSERT_TRUE(f.pick("Save Clipboard History"));
    // Waiting for the log line first shows that the click was handled. The menu alone could match
    // before that, since a failed switch may leave it as it was.
    ASSERT_TRUE(pump_until([&] { return log.text().find("failed to toggle clipboard pause") != std::string::npos; }));
    EXPECT_TRUE(f.shows(f.state->clipboard->is_paused() ? kEnPaused : kEn));
}

TEST(TrayMenu, RelabelFromAWorkerReturnsAtOnceAndTheMenuFollows) {
    TrayFixture f;
    ASSERT_TRUE(f.shows(kEn));
    {
        // The lock ends with this block, before the worker starts, so the worker can take the
        // mutex itself.
        std::lock_guard lock(f.state->lang_pref_mutex);
        f.state->lang_pref = i18n::LangPref::Vi;
    }
    // The main loop stands still while the worker runs: relabel must not wait for it.
    std::thread worker([&] { tray::relabel(f.host.app()); });
    // Nothing pumps the main loop during the join, so a `relabel` that waited for it would hang
    // here.
    worker.join();
    // `shows` pumps the loop again, which lets the menu catch up with the new language.
    EXPECT_TRUE(f.shows(kVi));
}

TEST(TrayMenu, TextOfAnItemIdAndOfAnUnknownOne) {
    struct Case {
        i18n::Lang lang;
        const char* id;
        const char* text;
    };
    // The last id has no text of its own: the item keeps the id and gets an empty text.
    const Case cases[] = {
        {i18n::Lang::En, "ports", "Ports"},
        {i18n::Lang::Vi, "quit", "Thoát Brimlatch"},
        {i18n::Lang::En, "pause_clipboard", ""},
    };
    for (const auto& c : cases) {
        auto item = tray::menu(c.lang, c.id);
        EXPECT_EQ(item.id, c.id);
        EXPECT_EQ(item.text, c.text) << c.id;
        EXPECT_FALSE(item.checked) << c.id;
    }
}

}  // namespace
