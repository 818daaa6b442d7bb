// When the database file's pages are checked: at a start only when damage was met or the last check is a day old,
// and once a day in the background while the program runs.
#include "brimlatch_lib/services/database_check.hpp"
#include "brimlatch_lib/shell/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/check.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/hlc.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "log_lines.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/damage.hpp"
#include "support/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace check = bl_core::check;
using brimlatch_lib::services::database_check::DailyCheck;
using brimlatch_lib::services::database_check::Schedule;

const bl_notes::NotesModule notes;
const bl_clipboard::ClipboardModule clipboard;
const bl_core::Module* const modules[] = {&notes, &clipboard};

// A data folder whose database holds 300 notes, a leaf of them overwritten when asked.
struct Folder {
    support::TempDir dir;
    std::filesystem::path data = dir / "data";
    std::filesystem::path file = data / "brimlatch.db";

    explicit Folder(bool damaged) {
        EXPECT_TRUE(support::fs::make_private_dir(data));
        {
            auto db = bl_core::Db::open(file, modules);
            EXPECT_TRUE(db) << db.error().message();
            auto conn = (*db)->conn();
            bl_core::hlc::Clock clock("device");
            for (int i = 1; i <= 300; ++i)
                EXPECT_TRUE(bl_notes::repo::create_note(*conn, clock, fmt::format("note {}", i),
                                                        fmt::format("walrus {} {}", i, std::string(300, 'x'))));
        }
        if (damaged) support::testing::damage_a_leaf_of(file, "notes", 2);
    }

    // Every note read, as the notes tab lists them.
    static bl_core::Result<bool> read_all(bl_core::Db& db) {
        auto conn = db.read();
        if (!conn) return std::unexpected(conn.error());
        auto all = bl_core::Stmt::prepare(*conn, "SELECT count(*), sum(length(body)) FROM notes");
        if (!all) return std::unexpected(all.error());
        return all->step();
    }
};

// A start after a check that passed an hour ago does not check the file again, so even a damaged one opens as it
// is; the statement that then meets the damage marks it, and the next start checks it and refuses it. A start
// whose last check is a day old, or that has no record of one, checks it too.
TEST(StartUpCheck, AStartChecksTheFileOnlyWhenDamageWasMetOrTheLastCheckIsADayOld) {
    struct Case {
        const char* name;
        std::optional<std::chrono::hours> checked_ago;
        bool checks;
    };
    const Case cases[] = {
        {"checked an hour ago", 1h, false},
        {"checked 25 hours ago", 25h, true},
        {"never checked", std::nullopt, true},
    };
    for (const auto& c : cases) {
        Folder folder(true);
        std::error_code ec;
        std::filesystem::remove(check::record_of(folder.file), ec);
        if (c.checked_ago)
            check::passed(folder.file,
                          bl_core::now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(*c.checked_ago).count());
        brimlatch_lib::harness::LogLines log;
        auto db = brimlatch_lib::shell::open_database(folder.data, modules);
        EXPECT_EQ(log.text().find("checking the database file") != std::string::npos, c.checks) << c.name;
        if (c.checks) {
            ASSERT_FALSE(db) << c.name;
            EXPECT_EQ(db.error().code & 0xff, SQLITE_CORRUPT) << c.name << db.error().message();
            EXPECT_TRUE(check::marked(folder.file)) << c.name;
            continue;
        }
        ASSERT_TRUE(db) << c.name << ": " << db.error().message();
        EXPECT_FALSE(check::marked(folder.file)) << c.name;
        auto listed = Folder::read_all(**db);
        ASSERT_FALSE(listed) << c.name;
        EXPECT_EQ(listed.error().code & 0xff, SQLITE_CORRUPT) << c.name;
        db->reset();
        auto next = brimlatch_lib::shell::open_database(folder.data, modules);
        ASSERT_FALSE(next) << c.name << ": the start after the damage was met checks the file";
        EXPECT_EQ(next.error().code & 0xff, SQLITE_CORRUPT) << c.name << next.error().message();
    }
}

// A fresh database counts as checked: the start after the first one reads no page to check it.
TEST(StartUpCheck, TheStartAfterTheFirstDoesNotCheck) {
    support::TempDir dir;
    const auto data = dir / "data";
    ASSERT_TRUE(support::fs::make_private_dir(data));
    for (int start = 0; start < 2; ++start) {
        brimlatch_lib::harness::LogLines log;
        auto db = brimlatch_lib::shell::open_database(data, modules);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_EQ(log.text().find("checking the database file"), std::string::npos) << "start " << start;
    }
}

// The check in the background that finds damage takes the road of a statement that meets it: the same callback,
// once, and writes refused from then on.
TEST(DailyCheck, DamageItFindsStopsTheWritesAndIsTold) {
    Folder folder(true);
    auto db = bl_core::Db::open(folder.file, modules);
    ASSERT_TRUE(db);
    // The last check passed a period ago: the next is due now.
    const Schedule schedule{.period = 1h, .poll = 10ms, .bound = 60s};
    check::passed(folder.file, bl_core::now_ms() - 3'600'000);
    std::atomic<int> told = 0;
    (*db)->on_damage([&](const bl_core::Error& e) {
        EXPECT_EQ(e.code & 0xff, SQLITE_CORRUPT);
        ++told;
    });
    DailyCheck daily;
    ASSERT_TRUE(daily.start(**db, schedule));
    ASSERT_TRUE(support::testing::eventually([&] { return told > 0; }));
    daily.stop();
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(check::marked(folder.file));
    auto conn = (*db)->conn();
    auto refused = bl_core::settings::set<bool>(*conn, "a", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code & 0xff, SQLITE_CORRUPT);
}

// A sound file is checked a period after its last check, and again a period after that, never sooner.
TEST(DailyCheck, ASoundFileIsCheckedOncePerPeriod) {
    Folder folder(false);
    auto db = bl_core::Db::open(folder.file, modules);
    ASSERT_TRUE(db);
    const Schedule schedule{.period = 300ms, .poll = 5ms, .bound = 60s};
    check::passed(folder.file, bl_core::now_ms());
    DailyCheck daily;
    ASSERT_TRUE(daily.start(**db, schedule));
    std::set<std::int64_t> passes;
    ASSERT_TRUE(support::testing::eventually([&] {
        if (auto at = check::last_passed(folder.file)) passes.insert(*at);
        return passes.size() >= 4;
    }));
    daily.stop();
    for (auto it = std::next(passes.begin()); it != passes.end(); ++it)
        EXPECT_GE(*it - *std::prev(it), schedule.period.count()) << "a check " << *it - *std::prev(it) << " ms after the last";
}

}  // namespace
