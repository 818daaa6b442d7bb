/*
 * Drives the database layer through real files in temporary directories and checks what is left on
 * disk as well as what each call returns. Most tests build a list of modules with migrations, hand
 * it to Db::open, then question the file through the Db's own connection or through raw SQLite
 * where the layer itself must stay out of the way. The damage tests close a file, spoil one leaf
 * page of its table, and then look at it, open it or recover it. A Db holds its file until it is
 * destroyed, so the order of opens, scopes and resets matters, and a connection taken from it has
 * to be given back before the next step asks for one. Error codes are compared after masking with
 * 0xff, which reduces SQLite's extended codes to their primary one.
 */
#include "bl_core/db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bl_core/check.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/recover.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/damage.hpp"

using bl_core::Db;
using bl_core::Migration;
using support::testing::damage_a_leaf_of;

namespace {

// A module made of nothing but an id and a list of migrations, so each test can state its schema
// history in place. Two of them with the same id and different lists stand for two builds of one
// program meeting the same file.
class ListModule final : public bl_core::Module {
public:
    // The list is taken by value, so a test may go on changing its own vector and build another
    // module from it later without touching this one.
    ListModule(std::string_view id, std::vector<Migration> list) : id_(id), list_(std::move(list)) {}
    std::string_view id() const override { return id_; }
    // The span points into list_, so the module has to outlive whatever uses it; the tests declare
    // it before the open.
    std::span<const Migration> migrations() const override { return list_; }

private:
    // A view, not a copy: the tests pass string literals, which live as long as the program. A
    // temporary string here would leave the id dangling.
    std::string_view id_;
    std::vector<Migration> list_;
};

// A table of 300 rows, enough for its root to be an interior page whose leaves can be damaged one by one.
const ListModule many_notes("notes",
                            {{1,
                              "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                              "INSERT INTO notes (body) SELECT printf('note %d %s', i, hex(randomblob(100))) FROM n;"}});

// One record of schema_migrations; applied_at is on the scale of now_ms, milliseconds.
struct Row {
    std::string module;
    std::int64_t version;
    std::int64_t applied_at;
};

// Reads the records in rowid order, which is the order they were written in, so a caller can check
// the sequence of migrations and not just their set. The connection is held until the return and
// then given back.
std::vector<Row> recorded(Db& db) {
    auto conn = db.conn();
    auto stmt = bl_core::Stmt::prepare(*conn,
                                       "SELECT module, version, applied_at FROM schema_migrations ORDER BY rowid");
    std::vector<Row> rows;
    while (*stmt->step()) rows.push_back({stmt->text(0), stmt->int64(1), stmt->int64(2)});
    return rows;
}

// Versions count per module: both modules start at 1, so a record is told apart by the pair of
// module and version.
const ListModule notes("notes", {{1, "CREATE TABLE a (x);"}, {2, "CREATE TABLE b (y);"}});
const ListModule clipboard("clipboard", {{1, "CREATE TABLE c (x);"}, {2, "CREATE INDEX c_x ON c (x);"}});
// The order here is the order the records are expected in: notes before clipboard, though the
// alphabet would have them the other way round.
const bl_core::Module* const both[] = {&notes, &clipboard};

}  // namespace

TEST(DbOpen, FreshFileRecordsEveryMigrationOnce) {
    support::TempDir dir;
    // The two clock readings bracket the open, so each applied_at has to fall between them. The
    // bounds are inclusive because the whole open can fit into one millisecond.
    auto before = bl_core::now_ms();
    auto db = Db::open(dir / "brimlatch.db", both);
    auto after = bl_core::now_ms();
    ASSERT_TRUE(db) << db.error().message();
    auto rows = recorded(**db);
    std::vector<std::pair<std::string, std::int64_t>> keys;
    for (const auto& r : rows) {
        keys.emplace_back(r.module, r.version);
        EXPECT_GE(r.applied_at, before);
        EXPECT_LE(r.applied_at, after);
    }
    // The core's own migration comes first although no list names it, then the modules in list
    // order with their versions ascending.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"core", 1}, {"notes", 1}, {"notes", 2}, {"clipboard", 1}, {"clipboard", 2}};
    EXPECT_EQ(keys, expected);

    // Destroys the Db inside the result, so the second open starts from a closed file. The count
    // must still be 5, one for core and two for each module: a migration run twice would fail on
    // its existing table.
    db->reset();
    auto again = Db::open(dir / "brimlatch.db", both);
    ASSERT_TRUE(again);
    EXPECT_EQ(recorded(**again).size(), 5u);
}

TEST(DbOpen, PragmasAreSet) {
    support::TempDir dir;
    auto db = Db::open(dir / "x.db", {});
    ASSERT_TRUE(db);
    auto conn = (*db)->conn();
    // WAL mode is stored in the file, but foreign_keys belongs to a connection and is off in a
    // stock SQLite, so both are asked on the Db's own connection; a second one would not show what
    // the open had set.
    auto mode = bl_core::Stmt::prepare(*conn, "PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->text(0), "wal");
    auto fk = bl_core::Stmt::prepare(*conn, "PRAGMA foreign_keys");
    ASSERT_TRUE(*fk->step());
    EXPECT_EQ(fk->int64(0), 1);
}

// A large transaction grows the log well past its limit; a checkpoint and the next write give the space back
// instead of keeping the largest size for as long as the program runs.
TEST(DbOpen, TheLogGivesBackTheSpaceOfALargeTransaction) {
    support::TempDir dir;
    const ListModule blobs("m", {{1, "CREATE TABLE b (x BLOB);"}});
    const bl_core::Module* const list[] = {&blobs};
    auto db = Db::open(dir / "x.db", list);
    ASSERT_TRUE(db) << db.error().message();
    auto conn = (*db)->conn();
    ASSERT_TRUE(conn);
    auto run = [&](const char* sql) {
        auto stmt = bl_core::Stmt::prepare(*conn, sql);
        ASSERT_TRUE(stmt) << sql;
        while (true) {
            auto more = stmt->step();
            ASSERT_TRUE(more) << sql;
            if (!*more) break;
        }
    };
    run("BEGIN");
    // 400 blobs of 65,536 bytes make 26,214,400 bytes, well over the 16,777,216 asserted below.
    // They go in as one transaction because a checkpoint cannot move pages that are not committed,
    // so the log has to grow to hold them all.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO b SELECT randomblob(65536) FROM n");
    run("COMMIT");
    const auto wal = dir / "x.db-wal";
    ASSERT_GT(std::filesystem::file_size(wal), 16u << 20);
    run("DELETE FROM b");
    // A passive checkpoint copies pages into the database but does not shorten the log. The next
    // writer starts the log over from its beginning, and that is when its size can be cut, hence
    // the small insert after it.
    run("PRAGMA wal_checkpoint(PASSIVE)");
    run("INSERT INTO b VALUES (x'00')");
    EXPECT_LE(std::filesystem::file_size(wal), static_cast<std::uintmax_t>(Db::kWalSizeLimit));
}

TEST(DbOpen, OnlyMissingVersionsAreApplied) {
    support::TempDir dir;
    const ListModule first("m", {{1, "CREATE TABLE t1 (x);"}});
    const bl_core::Module* const one[] = {&first};
    // The Db is a temporary and is gone at the end of this statement, so the next open finds a
    // closed file. Several tests below rely on the same thing.
    ASSERT_TRUE(Db::open(dir / "x.db", one));
    // Version 1 must not run again: it would fail on the existing table.
    const ListModule later("m", {{1, "CREATE TABLE t1 (x);"}, {3, "CREATE TABLE t3 (x);"}});
    // A module without migrations is allowed and leaves no record, so the count below is 3: core
    // 1, m 1 and m 3. The jump from 1 to 3 shows that versions need not be consecutive.
    const ListModule empty("e", {});
    const bl_core::Module* const next[] = {&later, &empty};
    auto db = Db::open(dir / "x.db", next);
    ASSERT_TRUE(db) << db.error().message();
    auto rows = recorded(**db);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].module, "m");
    EXPECT_EQ(rows[2].version, 3);
}

// Each open below adds one step to a file holding a row: the copy made first holds the file as it was before the
// step, by itself (no log beside it) and the user's alone; a fresh file has nothing to copy, an open with nothing
// to do makes none, and only the newest two copies stay.
TEST(DbOpen, AMigrationOfAnExistingFileKeepsACopyOfItAsItWasBefore) {
    support::TempDir dir;
    const auto path = dir / "brimlatch.db";
    // Grows by one step per round below; each round builds its module from the list as it stands
    // then.
    std::vector<Migration> steps = {{1, "CREATE TABLE t (x); INSERT INTO t VALUES ('kept');"}};
    // Gathers the names of the copies in a set, since a directory is listed in no particular
    // order.
    auto copies = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().native().find(".before-migration-") != std::string::npos)
                names.insert(e.path().filename().native());
        return names;
    };
    {
        // The first open creates the file and the second has nothing to apply, which are the two
        // cases where no copy may appear.
        const ListModule m("m", steps);
        const bl_core::Module* const list[] = {&m};
        ASSERT_TRUE(Db::open(path, list));
        ASSERT_TRUE(Db::open(path, list));
    }
    EXPECT_EQ(copies(), std::set<std::string>{});

    for (std::uint32_t v = 2; v <= 4; ++v) {
        // Each step has to succeed on what the earlier ones left: 2 adds a column to t, 3 creates
        // u, and 4 is switched to w on the next line because u exists by then.
        steps.push_back({v, v == 2 ? "ALTER TABLE t ADD COLUMN y" : "CREATE TABLE u (x)"});
        if (v == 4) steps.back().sql = "CREATE TABLE w (x)";
        const ListModule m("m", steps);
        const bl_core::Module* const list[] = {&m};
        ASSERT_TRUE(Db::open(path, list));
        // core 1 and m 1 .. v-1 were recorded before this step.
        const auto copy = dir / fmt::format("brimlatch.db.before-migration-{}", v);
        ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
        // The mask keeps the nine permission bits and drops others such as set-user-ID, so the
        // comparison says exactly: read and write for the owner, nothing for anyone else.
        EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_FALSE(std::filesystem::exists(copy.native() + "-wal"));
        sqlite3* old = nullptr;
        // Opened with plain SQLite and read-only: Db::open could run migrations on the copy and
        // change the very state being checked.
        ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &old, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(old,
                                     "SELECT (SELECT max(version) FROM schema_migrations WHERE module = 'm'), "
                                     "(SELECT x FROM t), (SELECT count(*) FROM pragma_table_info('t'))",
                                     -1, &stmt, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(old);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        // The newest record in the copy is the step before: 2 in the copy made for step 3.
        EXPECT_EQ(sqlite3_column_int64(stmt, 0), v - 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))), "kept");
        // The copy for step 2 was made before the ALTER, so t has only x. The later copies have x
        // and y.
        EXPECT_EQ(sqlite3_column_int64(stmt, 2), v == 2 ? 1 : 2);
        // The statement goes first: sqlite3_close refuses to close a connection that still has
        // one.
        sqlite3_finalize(stmt);
        sqlite3_close(old);
    }
    // Three steps made three copies; the one for step 2 has been removed as the oldest.
    EXPECT_EQ(copies(), (std::set<std::string>{"brimlatch.db.before-migration-3", "brimlatch.db.before-migration-4"}));
}

TEST(DbOpen, ALongSchemaStepTicksWhileItRunsAndAnOpenWithoutOneDoesNot) {
    support::TempDir dir;
    // Inserting 20,000 rows in one statement is enough work for the callback to be called many
    // times. The test asks only for more than 10, since the exact number depends on how SQLite
    // carries the statement out.
    const ListModule module("m", {{1,
                                   "CREATE TABLE t (x);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                                   "INSERT INTO t SELECT i FROM n;"}});
    const bl_core::Module* const modules[] = {&module};
    int ticks = 0;
    auto db = Db::open(dir / "x.db", modules, [&ticks] { ++ticks; });
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_GT(ticks, 10);
    // Nothing ticks once the steps are done: not the statements of the open's caller, nor a second open.
    const int after_steps = ticks;
    {
        // The x values below 300 run from 1 to 299, so the join counts 299 × 299 = 89,401 pairs
        // and scans t over and over to find them. A callback left installed after the open would
        // show up here. The inner scope gives the connection back before the Db is destroyed.
        auto c = *(*db)->conn();
        ASSERT_TRUE(bl_core::exec(c, "SELECT count(*) FROM t a, t b WHERE a.x < 300 AND b.x < 300"));
    }
    EXPECT_EQ(ticks, after_steps);
    db->reset();
    ASSERT_TRUE(Db::open(dir / "x.db", modules, [&ticks] { ++ticks; }));
    EXPECT_EQ(ticks, after_steps);
}

TEST(DbOpen, FailingStatementLeavesNothingOfItsMigration) {
    support::TempDir dir;
    // The second migration fails at its second statement, after its first has already created
    // half. That table has to vanish with it, while ok1, from the migration before, stays.
    const ListModule bad("m",
                         {{1, "CREATE TABLE ok1 (x);"}, {2, "CREATE TABLE half (x); INSERT INTO nowhere VALUES (1);"}});
    const bl_core::Module* const list[] = {&bad};
    auto db = Db::open(dir / "x.db", list);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, bl_core::Error::Kind::Migration);
    EXPECT_EQ(db.error().message(), "migration m#2 failed: no such table: nowhere");

    // Opened with no modules, so nothing is retried and the file shows what the failed open left
    // behind.
    auto plain = Db::open(dir / "x.db", {});
    ASSERT_TRUE(plain);
    auto conn = (*plain)->conn();
    auto t = bl_core::Stmt::prepare(*conn,
                                    "SELECT name FROM sqlite_master WHERE name IN ('ok1', 'half') ORDER BY name");
    std::vector<std::string> names;
    while (*t->step()) names.push_back(t->text(0));
    EXPECT_EQ(names, std::vector<std::string>{"ok1"});
    auto versions = bl_core::Stmt::prepare(*conn, "SELECT MAX(version) FROM schema_migrations WHERE module = 'm'");
    ASSERT_TRUE(*versions->step());
    EXPECT_EQ(versions->int64(0), 1);
}

TEST(DbOpen, NewerDatabaseOpensUnchanged) {
    support::TempDir dir;
    // The file ends up recording m 2, a version the older list does not know. An open by the older
    // list must still succeed.
    const ListModule newer("m", {{1, "CREATE TABLE t1 (x);"}, {2, "CREATE TABLE t2 (x);"}});
    const bl_core::Module* const a[] = {&newer};
    ASSERT_TRUE(Db::open(dir / "x.db", a));
    const ListModule older("m", {{1, "CREATE TABLE t1 (x);"}});
    const bl_core::Module* const b[] = {&older};
    EXPECT_TRUE(Db::open(dir / "x.db", b));
}

// Reads the whole file in binary; a default-constructed iterator marks the end of the stream. A
// file that cannot be opened gives an empty string. In WAL mode recent writes may sit in the log
// beside the file, which this does not see.
std::string bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Makes a file with another program's SQL, journal mode left as that program had it.
void other_program(const std::filesystem::path& path, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

TEST(DbOpen, AFileThatIsNotOursIsRefusedAndLeftAsItWas) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string message;
    };
    // Sharing a table name is not enough to pass as ours: the first two files hold tables called
    // settings and schema_migrations, but with other columns. The third is 4,096 letters x, which
    // lack the header SQLite looks for, so the message is SQLite's own.
    const Case cases[] = {
        {"another program's tables, one named settings",
         [](const auto& p) {
             other_program(p, "CREATE TABLE settings (id INTEGER, blob BLOB); INSERT INTO settings VALUES (1, x'00');");
         },
         "database error: the file holds another program's tables"},
        {"a schema_migrations table of another tool",
         [](const auto& p) {
             other_program(
                 p,
                 "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY); INSERT INTO schema_migrations VALUES ('2024');");
         },
         "database error: the file holds another program's tables"},
        {"no database at all", [](const auto& p) { std::ofstream(p, std::ios::binary) << std::string(4096, 'x'); },
         "database error: file is not a database"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const auto path = dir / "brimlatch.db";
        c.make(path);
        const std::string before = bytes_of(path);
        auto db = Db::open(path, both);
        ASSERT_FALSE(db) << c.name;
        EXPECT_EQ(db.error().message(), c.message) << c.name;
        EXPECT_EQ(db.error().code & 0xff, SQLITE_NOTADB) << c.name;
        // Merely switching a file to WAL mode rewrites bytes in its header, so equal bytes show
        // that the refusal came before that.
        EXPECT_EQ(bytes_of(path), before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "brimlatch.db-wal")) << c.name;
    }
}

// A damaged page is found by the look, which leaves the file byte for byte as it was; the sound file before it
// passes.
TEST(DbLook, ADamagedPageIsFoundAndTheFileLeftAsItWas) {
    support::TempDir dir;
    const auto path = dir / "brimlatch.db";
    const bl_core::Module* const list[] = {&many_notes};
    // The Db closes at the end of this statement and closing folds the log into the file, so the
    // pages are in the file itself when one of them is damaged.
    ASSERT_TRUE(Db::open(path, list));
    EXPECT_TRUE(Db::look(path));
    damage_a_leaf_of(path, "notes");
    const std::string before = bytes_of(path);
    auto looked = Db::look(path);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error().code & 0xff, SQLITE_CORRUPT) << looked.error().message();
    EXPECT_EQ(bytes_of(path), before);
}

// The look at the start checks the pages only when the file was marked damaged or no check passed within a day;
// a damaged file it does not check opens as it is. A check that finds the damage marks the file, so the next
// start checks it whatever the record says.
TEST(DbLook, TheStartChecksOnlyAMarkedFileOrOneNotCheckedWithinADay) {
    constexpr std::int64_t hour = 3'600'000;
    struct Case {
        const char* name;
        // A number becomes a time that many hours before now, so "-2" lies two hours in the
        // future; other text is written as it is, and nullopt writes no record.
        std::optional<std::string> record;  // hours before now, or garbage
        bool marked;
        bool checks;
    };
    const Case cases[] = {
        {"never checked", std::nullopt, false, true},
        {"checked an hour ago", "1", false, false},
        {"checked 23 hours ago", "23", false, false},
        {"checked 25 hours ago", "25", false, true},
        {"checked in the future (the clock was set back)", "-2", false, true},
        {"a record that does not read", "soon", false, true},
        {"checked an hour ago, then damage was met", "1", true, true},
    };
    support::TempDir dir;
    const auto path = dir / "brimlatch.db";
    const bl_core::Module* const list[] = {&many_notes};
    ASSERT_TRUE(Db::open(path, list));
    // One damaged file serves all the cases. A look at it can only succeed by not checking the
    // pages, which lets the result tell whether a check ran.
    damage_a_leaf_of(path, "notes");
    for (const auto& c : cases) {
        // Each case starts without a mark or a record, since a check in the case before may have
        // left the file marked.
        std::filesystem::remove(bl_core::check::mark_of(path));
        std::filesystem::remove(bl_core::check::record_of(path));
        if (c.record) {
            // Text made only of digits and minus signs is taken as hours: "25" gives now minus
            // 90,000,000 ms, past the day of 86,400,000, and "23" gives now minus 82,800,000,
            // still within it. "soon" goes into the record unchanged.
            const auto text = c.record->find_first_not_of("-0123456789") == std::string::npos
                                  ? std::to_string(bl_core::now_ms() - std::stoll(*c.record) * hour)
                                  : *c.record;
            std::ofstream(bl_core::check::record_of(path)) << text;
        }
        if (c.marked) bl_core::check::mark_damaged(path);
        auto looked = Db::look(path, Db::Check::WhenDue);
        EXPECT_EQ(!looked, c.checks) << c.name;
        if (!looked) {
            EXPECT_EQ(looked.error().code & 0xff, SQLITE_CORRUPT) << c.name << looked.error().message();
        }
        // The mark is there either because the check found the damage or because the case set it
        // beforehand. With neither, the look must not have made one.
        EXPECT_EQ(std::filesystem::exists(bl_core::check::mark_of(path)), c.checks || c.marked) << c.name;
        // The start after it: a file found damaged is checked again, one not checked is still not.
        EXPECT_EQ(!Db::look(path, Db::Check::WhenDue), c.checks) << c.name;
    }
}

// A statement that meets a damaged page, on the writing connection or the reading one, or the check in the
// background that finds it, stops every write from then on, says so once, leaves what can still be read readable,
// and marks the file for a check at the next start.
TEST(DbDamage, AStatementThatMeetsDamageStopsEveryWriteAndReadsGoOn) {
    // The three ways damage can come to light; each runs on its own fresh file, because the stop
    // lasts as long as the Db.
    enum class By { Writer, Reader, Check };
    struct Case {
        const char* name;
        By by;
    };
    for (const Case c : {Case{"met while writing", By::Writer}, Case{"met while reading", By::Reader},
                         Case{"found by the check", By::Check}}) {
        support::TempDir dir;
        const auto path = dir / "brimlatch.db";
        const bl_core::Module* const list[] = {&many_notes};
        ASSERT_TRUE(Db::open(path, list));
        damage_a_leaf_of(path, "notes");
        // Opening succeeds on the damaged file because the open does not visit the damaged leaf.
        // The damage has to be met later, by the path under test.
        auto db = Db::open(path, list);
        ASSERT_TRUE(db) << c.name;
        // Counts the calls of the damage callback, to show that it is told once and not again for
        // each refused write.
        int told = 0;
        (*db)->on_damage([&](const bl_core::Error& e) {
            ++told;
            EXPECT_EQ(e.code & 0xff, SQLITE_CORRUPT) << c.name;
        });
        // One full write: take the connection, begin, insert, commit. An error from any of the
        // last three is handed back, so the test does not depend on which of them refuses. The
        // connection is given back on return, so the next call can take it.
        const auto write = [&]() -> bl_core::Result<void> {
            auto conn = (*db)->conn();
            auto tx = bl_core::Tx::begin(*conn);
            if (!tx) return std::unexpected(tx.error());
            if (auto r = bl_core::exec(*conn, "INSERT INTO notes (body) VALUES ('after')"); !r) return r;
            return tx->commit();
        };
        // The new row gets the highest id and goes to the table's last leaf, so the damage on
        // another leaf stays unmet.
        ASSERT_TRUE(write()) << c.name << ": a sound write before the damage is met";
        EXPECT_FALSE((*db)->damaged());
        // A check that passed a moment ago: only what this run meets sends the next start to check.
        bl_core::check::passed(path, bl_core::now_ms());
        // In WAL mode a write reaches the log before the database file, so unchanged bytes of the
        // file alone would prove little. The log's size is kept as well and compared at the end.
        const std::string before = bytes_of(path);
        const auto log_before = std::filesystem::file_size(dir / "brimlatch.db-wal");
        if (c.by == By::Check) {
            auto checked = (*db)->check([] { return false; });
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().code & 0xff, SQLITE_CORRUPT) << c.name;
        } else {
            auto conn = c.by == By::Reader ? (*db)->read() : (*db)->conn();
            // Adding up the lengths makes the scan read each row, so it is bound to reach the
            // damaged leaf. A lookup of a single row could pass it by.
            auto all = bl_core::Stmt::prepare(*conn, "SELECT count(*), sum(length(body)) FROM notes");
            auto counted = all->step();
            ASSERT_FALSE(counted) << c.name;
            EXPECT_EQ(counted.error().code & 0xff, SQLITE_CORRUPT) << c.name;
        }
        EXPECT_EQ(told, 1) << c.name;
        EXPECT_TRUE(bl_core::check::due(path, bl_core::now_ms())) << c.name << ": the next start checks the file";
        EXPECT_TRUE((*db)->damaged()) << c.name;
        // Tried twice, because the first refusal must not clear the state that caused it.
        for (int i = 0; i < 2; ++i) {
            auto refused = write();
            ASSERT_FALSE(refused) << c.name;
            EXPECT_EQ(refused.error().code & 0xff, SQLITE_CORRUPT) << c.name;
            EXPECT_NE(refused.error().message().find("damaged"), std::string::npos) << refused.error().message();
        }
        EXPECT_EQ(told, 1) << c.name << ": said once";
        {
            auto conn = (*db)->conn();
            // A lookup by id goes from the root straight to the last leaf and does not touch the
            // damaged one. An error counts as no row here, through value_or(false).
            auto last = bl_core::Stmt::prepare(*conn, "SELECT body FROM notes WHERE id = 300");
            ASSERT_TRUE(last->step().value_or(false)) << c.name << ": a sound page still reads";
            EXPECT_TRUE(last->text(0).starts_with("note 300 ")) << c.name;
        }
        EXPECT_EQ(bytes_of(path), before) << c.name;
        EXPECT_EQ(std::filesystem::file_size(dir / "brimlatch.db-wal"), log_before) << c.name;
    }
}

// What a damaged file still gives when each row is asked for by itself: the truth a recovery is held to.
std::map<std::int64_t, std::string> readable_rows(const std::filesystem::path& file) {
    std::map<std::int64_t, std::string> rows;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT body FROM notes WHERE seq = ?1", -1, &stmt, nullptr);
    for (std::int64_t seq = 1; seq <= 300; ++seq) {
        // A statement that has been stepped must be reset before it can be bound again. After a
        // failed step the reset reports that same error once more, so its result is not used.
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, seq);
        // Rows that fail and rows that are absent are both left out of the map.
        if (sqlite3_step(stmt) == SQLITE_ROW) rows[seq] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// A recovery copies every row that still reads, past the damaged page at the start or in the middle of a table,
// into a file that opens as ours with its indexes and full-text search whole; the damaged file is only read.
TEST(DbRecover, EveryRowThatStillReadsIsCopiedIntoASoundFile) {
    // Holds the parts a copy could lose: a unique index, a plain index, a full-text table whose
    // text lives in notes, and the trigger that feeds it. The trigger is created before the 300
    // rows are inserted, so they are all indexed as they arrive.
    const ListModule notes_like(
        "notes", {{1,
                   "CREATE TABLE notes (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, body TEXT NOT NULL);"
                   "CREATE INDEX notes_body ON notes (body);"
                   "CREATE VIRTUAL TABLE notes_fts USING fts5(body, content = 'notes', content_rowid = 'seq', "
                   "tokenize = 'bl_words remove_diacritics 2');"
                   "CREATE TRIGGER notes_fts_ai AFTER INSERT ON notes BEGIN "
                   "INSERT INTO notes_fts (rowid, body) VALUES (new.seq, new.body); END;"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                   "INSERT INTO notes (id, body) SELECT printf('id-%d', i), "
                   "printf('note %d %s', i, hex(randomblob(100))) FROM n;"}});
    const bl_core::Module* const list[] = {&notes_like};
    // The two leaves give damage at the very start of the table and damage with sound rows on both
    // sides of it.
    for (const int child : {0, 3}) {
        support::TempDir dir;
        const auto path = dir / "brimlatch.db";
        ASSERT_TRUE(Db::open(path, list));
        damage_a_leaf_of(path, "notes", child);
        const auto readable = readable_rows(path);
        // Guards the test itself: the damage must hide at least one row and leave most of them, or
        // the comparison with the copy would show nothing.
        ASSERT_GT(readable.size(), 200u) << child;
        ASSERT_LT(readable.size(), 300u) << child << ": the damage hides rows";
        const std::string before = bytes_of(path);

        auto recovered = bl_core::recover(path, dir / "fresh.db");
        ASSERT_TRUE(recovered) << recovered.error().message();
        EXPECT_EQ(bytes_of(path), before) << child;
        EXPECT_EQ(std::filesystem::status(dir / "fresh.db").permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_GE(recovered->skipped, 1) << child;

        auto db = Db::open(dir / "fresh.db", list);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_TRUE(Db::look(dir / "fresh.db")) << child << ": the copy passes the check";
        auto conn = (*db)->conn();
        std::map<std::int64_t, std::string> copied;
        auto all = bl_core::Stmt::prepare(*conn, "SELECT seq, body, id FROM notes ORDER BY seq");
        while (all->step().value_or(false)) {
            copied[all->int64(0)] = all->text(1);
            // The id is built from the same number as seq, so a value copied into the wrong row or
            // column shows up here.
            EXPECT_EQ(all->text(2), fmt::format("id-{}", all->int64(0)));
        }
        EXPECT_EQ(copied, readable) << child;
        // The two extra are the records core 1 and notes 1: with 290 readable rows the count would
        // be 292. Rows of the full-text index are therefore not part of it.
        EXPECT_EQ(recovered->rows, static_cast<std::int64_t>(readable.size()) + 2) << "and the two rows of migrations";
        // The word note stands in each body, so the number of matches must equal the number of
        // copied rows. An index that still listed the lost rows would give more.
        auto found = bl_core::Stmt::prepare(*conn, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'note'");
        ASSERT_TRUE(found->step().value_or(false));
        EXPECT_EQ(found->int64(0), static_cast<std::int64_t>(readable.size())) << child;
        // No earlier body contains the word fresh, so the search below can find it only if this
        // insert fired the trigger in the new file.
        auto added = bl_core::exec(*conn, "INSERT INTO notes (id, body) VALUES ('id-new', 'fresh words')");
        ASSERT_TRUE(added) << added.error().message();
        auto searched = bl_core::Stmt::prepare(*conn, "SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'fresh'");
        EXPECT_TRUE(searched->step().value_or(false)) << child << ": the trigger came along";
        EXPECT_FALSE(std::filesystem::exists(dir / "fresh.db.before-migration-1")) << "nothing left to migrate";
    }
}

TEST(DbOpen, AnEmptyFileOrOneOfOursOpens) {
    support::TempDir dir;
    // A file of zero bytes is a valid empty database to SQLite, so it is treated as new and not as
    // another program's.
    std::ofstream(dir / "empty.db").close();
    EXPECT_TRUE(Db::open(dir / "empty.db", both));
    ASSERT_TRUE(Db::open(dir / "ours.db", both));
    auto again = Db::open(dir / "ours.db", both);
    EXPECT_TRUE(again) << again.error().message();
}

TEST(DbConn, ALockedFileFailsAtOnceOnTheWindowsThreadWhileOtherThreadsWait) {
    support::TempDir dir;
    auto db = Db::open(dir / "x.db", {});
    ASSERT_TRUE(db);
    (*db)->answer_at_once_on(std::this_thread::get_id());
    // Takes the connection for one write and gives it back. The lock can be met at either point,
    // so a failure to get the connection is returned in the same type as a failure to write.
    auto write = [&](std::string_view key) {
        auto conn = (*db)->conn();
        if (!conn) return bl_core::Result<void>(std::unexpected(conn.error()));
        return bl_core::settings::set_raw(*conn, key, "1");
    };
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "x.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the file's write lock at once, without needing a write, and a second
    // connection here acts as the other process.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // Here: no wait for the other process at all.
    auto mine = write("here");
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().message(), "database error: database is locked");

    // A worker waits for the file while it holds the connection; this thread does not wait behind it.
    std::promise<void> holding;
    // The promise is fulfilled only once the connection is held, so after the wait below this
    // thread is sure to find it taken. The write that follows then blocks on the file, still
    // locked by the other connection.
    auto worker = std::async(std::launch::async, [&] {
        auto conn = (*db)->conn();
        holding.set_value();
        return bl_core::settings::set_raw(*conn, "worker", "1");
    });
    holding.get_future().wait();
    auto behind = (*db)->conn();
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().message(), "database error: database is locked");

    // The worker's wait ends in success once the other process lets go within the time-out.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // Waits for the worker to finish, which also means that it has given the connection back
    // before this thread writes again.
    auto waited = worker.get();
    EXPECT_TRUE(waited) << waited.error().message();
    EXPECT_TRUE(write("here"));
    sqlite3_close(other);
}

TEST(DbOpen, PathWithNulIsADatabaseError) {
    // The length is given because a string built from the literal alone would end at the NUL and
    // name a plain file "a".
    auto db = Db::open(std::string("a\0b", 3), {});
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message().starts_with("database error: "));
}

TEST(DbConn, ExceptionThroughAHolderPoisonsForGood) {
    support::TempDir dir;
    auto db = Db::open(dir / "x.db", {});
    ASSERT_TRUE(db);
    try {
        // Declared inside the try block, so the exception destroys it while the stack unwinds;
        // that is what poisons the lock.
        auto conn = (*db)->conn();
        ASSERT_TRUE(conn);
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    // Asked twice, to show that the failed attempt does not clear the poison.
    for (int i = 0; i < 2; ++i) {
        auto again = (*db)->conn();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), "database lock poisoned");
    }
}

TEST(DbConn, ExceptionCaughtInsideTheHolderDoesNotPoison) {
    support::TempDir dir;
    auto db = Db::open(dir / "x.db", {});
    {
        // Outlives the try block within it: by the time it is destroyed the exception has been
        // handled and nothing is unwinding, so the lock stays usable.
        auto conn = (*db)->conn();
        try {
            throw std::runtime_error("library error handled in place");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_TRUE((*db)->conn());
}

// An ending program closes the database beside a thread that may still hold it: it waits for the holder no
// longer than the deadline, and once closed the file is whole (its log folded in) and nobody gets the connection.
TEST(DbClose, WaitsForTheHolderUntilTheDeadlineThenClosesForGood) {
    support::TempDir dir;
    auto db = Db::open(dir / "x.db", {});
    ASSERT_TRUE(db);
    {
        // Held across the first close, which must give up after 50 ms and return false. The
        // scope's end then releases it, and the second close can go through well within its 5
        // seconds.
        auto held = (*db)->conn();
        ASSERT_TRUE(held && bl_core::exec(*held, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
        EXPECT_FALSE((*db)->close(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    EXPECT_TRUE((*db)->close(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    auto after = (*db)->conn();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "database closed");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.db-wal")) << "the last connection's close folds the log in";
}

TEST(StmtCache, LendsOnePreparedStatementRewoundAndUnbound) {
    support::TempDir dir;
    auto db = Db::open(dir / "x.db", {});
    // Moved out of the result, so this one connection is held for the whole test and all counts
    // below refer to it.
    auto conn = std::move(*(*db)->conn());
    ASSERT_TRUE(bl_core::exec(conn, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);"));
    // Counts the statements alive on the connection, those kept by the cache included. Passing
    // null to sqlite3_next_stmt asks for the first of them.
    auto prepared = [&] {
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s != nullptr;
             s = sqlite3_next_stmt(conn.raw(), s))
            ++n;
        return n;
    };
    constexpr std::string_view sql = "SELECT x, ?1 FROM t ORDER BY x";
    // The first round prepares the statement and the later two must get it back, so the count
    // stays at 1 after each.
    for (int round = 0; round < 3; ++round) {
        {
            auto stmt = bl_core::Stmt::cached(conn, sql);
            ASSERT_TRUE(stmt) << stmt.error().message();
            // The last lend stopped after its first row and bound ?1; this one starts over with nothing bound.
            ASSERT_TRUE(*stmt->step());
            EXPECT_EQ(stmt->int64(0), 1) << round;
            EXPECT_TRUE(stmt->is_null(1)) << round;
            // SQLite refuses to bind a statement that is in the middle of its rows, so the reset
            // comes first. The round then ends on purpose with ?1 bound to 9 and rows left unread,
            // for the next lend to clear.
            stmt->reset();
            stmt->bind(1, std::int64_t{9});
            ASSERT_TRUE(*stmt->step());
            EXPECT_EQ(stmt->int64(1), 9);
        }
        EXPECT_EQ(prepared(), 1) << round;
    }
    {
        // Two lends of one text at the same time do not share a statement.
        auto outer = *bl_core::Stmt::cached(conn, sql);
        auto inner = *bl_core::Stmt::cached(conn, sql);
        ASSERT_TRUE(*outer.step());
        ASSERT_TRUE(*inner.step());
        ASSERT_TRUE(*inner.step());
        EXPECT_EQ(outer.int64(0), 1);
        EXPECT_EQ(inner.int64(0), 2);
    }
    // Both statements outlive their lends, so the count stays at 2 once the scope has ended.
    EXPECT_EQ(prepared(), 2);
    // A text that does not compile gives a database error and adds nothing to the connection's
    // statements.
    auto bad = bl_core::Stmt::cached(conn, "SELECT FROM nowhere");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, bl_core::Error::Kind::Db);
    EXPECT_EQ(prepared(), 2);
}

TEST(CoreError, MessagesAndDebugForms) {
    using bl_core::Error;
    struct Case {
        Error e;
        const char* message;
        const char* debug;
    };
    const Case cases[] = {
        {Error::db("disk I/O error"), "database error: disk I/O error", "Db(\"disk I/O error\")"},
        {Error::json("expected value"), "json error: expected value", "Json(\"expected value\")"},
        {Error::migration("notes", 2, "syntax error"), "migration notes#2 failed: syntax error",
         "Migration { module: \"notes\", version: 2, source: \"syntax error\" }"},
        {Error::invalid_hlc("abc"), "invalid HLC: \"abc\"", "InvalidHlc(\"abc\")"},
        {Error::invalid_hlc(""), "invalid HLC: \"\"", "InvalidHlc(\"\")"},
        {Error::invalid_hlc("a\n\"b\\\x01"), "invalid HLC: \"a\\n\\\"b\\\\\\u{1}\"",
         "InvalidHlc(\"a\\n\\\"b\\\\\\u{1}\")"},
        {Error::poisoned(), "database lock poisoned", "Poisoned"},
        {Error::closed(), "database closed", "Closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.message);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}
