// app_info through the real dispatcher: the record the settings tab shows, key by key.
#include <gtest/gtest.h>

#include <regex>

#include "bl_core/sql.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "command_harness.hpp"
#include "counting_tray.hpp"
#include "read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/damage.hpp"
#include "support/testing/source_dir.hpp"

namespace {

using namespace brimlatch_lib;
using support::json::Json;

// The version the project declares for itself in its build.
std::string declared_version() {
    // The match holds iterators into this string, so it has to be a named local that lives until
    // the captured version is copied out.
    const std::string text = read_file(support::testing::source_dir() / "CMakeLists.txt");
    std::smatch m;
    // The pattern captures only digits and dots, so this text cannot be mistaken for a version,
    // and a failed comparison shows the cause.
    if (!std::regex_search(text, m, std::regex(R"(project\(brimlatch VERSION ([0-9.]+))"))) return "not declared";
    return m[1];
}

}  // namespace

TEST(AppInfo, TheRecordOfTheRunningProgram) {
    support::TempDir dir;
    auto app = harness::bare_app(dir.path());
    // A data folder whose name is not UTF-8 ("caf" and the Latin-1 byte of é) still gives a text.
    const std::filesystem::path data = dir / "caf\xE9";
    std::filesystem::create_directory(data);
    auto db = bl_core::Db::open(data / "brimlatch.db", {});
    ASSERT_TRUE(db);
    // The platform is passed in rather than detected, so the expected hotkey strategy is the same
    // whatever session the tests run in.
    auto state = harness::app_state(*app, std::move(*db), data, "0190d7c0-device", {"linux", true, "ubuntu:gnome"});
    // One hotkey is changed so that the reply is shown to come from this state; the other three
    // keep the values they already had.
    state->hotkeys.quick_note = "Ctrl+Alt+Q";
    app->manage(state);
    harness::Commands commands(*app);
    commands::register_all(commands.dispatcher());

    Json reply = commands.call("app_info");
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    const Json& info = reply["value"];
    // Keys are collected in the order the object holds them, so an added, missing or moved key
    // fails the comparison.
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "wayland", "desktop", "hotkeyStrategy", "hotkeys",
                                              "deviceId", "dataDir", "trayHost", "databaseDamaged"}));
    EXPECT_EQ(info["version"], declared_version());
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["wayland"], true);
    EXPECT_EQ(info["desktop"], "ubuntu:gnome");
    EXPECT_EQ(info["hotkeyStrategy"], "GnomeKeybinding");
    EXPECT_EQ(info["hotkeys"].dump(),
              R"({"notes":"Super+Alt+N","quickNote":"Ctrl+Alt+Q","clipboard":"Super+Alt+V","ports":"Super+Alt+P"})");
    EXPECT_EQ(info["deviceId"], "0190d7c0-device");
    // The lone byte E9 is not valid UTF-8 and comes out as the replacement character U+FFFD, which
    // is the bytes EF BF BD.
    EXPECT_EQ(info["dataDir"], dir.path().string() + "/caf\xEF\xBF\xBD");
    EXPECT_EQ(info["trayHost"], "absent") << "no tray at all";
    EXPECT_EQ(info["databaseDamaged"], false);

    using Host = framework::plugins::Tray::Host;
    auto tray = std::make_shared<brimlatch_lib::testing::CountingTray>();
    // The tray is set after the commands were registered and called once, so app_info has to look
    // it up on each call. The test keeps its own pointer to change the answer between calls.
    app->plugins().tray = tray;
    // The first element names std::pair because nested braces alone give the loop no type to
    // deduce.
    for (auto [host, text] :
         {std::pair{Host::Unknown, "unknown"}, {Host::Present, "present"}, {Host::Absent, "absent"}}) {
        tray->host_answer = host;
        EXPECT_EQ(commands.call("app_info")["value"]["trayHost"], text);
    }

    // A page of a table the file holds overwritten, then read: the record says so from then on.
    {
        // The 300 rows of 200 hex characters, about 60,000 in all, fill many leaf pages at
        // SQLite's default page size. The checkpoint moves them from the write-ahead log into the
        // main file, where the damage is done; otherwise a read could still find sound copies in
        // the log.
        auto conn = state->db->conn();
        ASSERT_TRUE(bl_core::exec(*conn,
                                  "CREATE TABLE filler (body TEXT);"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                  "INSERT INTO filler SELECT hex(randomblob(100)) FROM n;"
                                  "PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    support::testing::damage_a_leaf_of(data / "brimlatch.db", "filler");
    {
        auto conn = state->db->read();
        // Summing the lengths makes the scan visit every row, so it meets the damaged leaf
        // wherever it lies. An aggregate without GROUP BY yields one row even for an empty table,
        // so a false step here means the read failed.
        auto all = bl_core::Stmt::prepare(*conn, "SELECT count(*), sum(length(body)) FROM filler");
        ASSERT_FALSE(all->step());
    }
    EXPECT_EQ(commands.call("app_info")["value"]["databaseDamaged"], true);
}
