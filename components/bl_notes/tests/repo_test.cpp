/*
 * Drives the note repository calls against real databases in temporary directories and checks both
 * what they return and what they leave in the table. A test builds a Store, takes a connection for
 * a short block, and passes it with the Store's clock to the repo calls. The version columns are
 * read back with stamp, since the returned notes do not carry them. Search results are held
 * against a plain SQL ranking of the same rows, and the schema test opens one file twice, first
 * with only the first migration and then with the full module.
 */
#include "bl_notes/repo.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "bl_core/sql.hpp"
#include "bl_notes/fts.hpp"
#include "bl_notes/module.hpp"
#include "support/temp_dir.hpp"

namespace repo = bl_notes::repo;
using bl_core::Stmt;
using bl_notes::Error;
using bl_notes::Note;

namespace {

// A database with the notes tables and a clock whose wall time the test moves.
struct Store {
    // Members are destroyed in reverse order, so the database closes before dir's destructor runs,
    // and the module outlives the database that was opened with it.
    support::TempDir dir;
    bl_notes::NotesModule module;
    std::unique_ptr<bl_core::Db> db;
    std::uint64_t wall = 1'700'000'000'000;
    // The lambda reads wall through this at each call, so a test moves time by changing wall, and
    // a Store must stay where it was built. While wall stands still, stamps still rise, by their
    // counter.
    bl_core::hlc::Clock clock{"device-a", [this] { return wall; }};

    Store() {
        const bl_core::Module* modules[] = {&module};
        db = std::move(*bl_core::Db::open(dir / "brimlatch.db", modules));
    }
    bl_core::Conn conn() { return std::move(*db->conn()); }

    Note create(std::string_view title, std::string_view body) {
        auto c = conn();
        return *repo::create_note(c, clock, title, body);
    }

    // The version columns of a row, tombstones included.
    struct Stamp {
        std::string hlc;
        std::optional<std::string> base_hlc;
        std::int64_t dirty;
        std::optional<std::int64_t> deleted_at;
    };
    // Reads the row with SQL because repo::get answers NotFound for a tombstone. The id must
    // exist, or the step check fails.
    Stamp stamp(const std::string& id) {
        auto c = conn();
        auto stmt = *Stmt::prepare(c, "SELECT hlc, base_hlc, dirty, deleted_at FROM notes WHERE id = ?1");
        stmt.bind(1, id);
        EXPECT_TRUE(*stmt.step());
        return {stmt.text(0), stmt.opt_text(1), stmt.int64(2), stmt.opt_int64(3)};
    }
    // What note sync does after a push.
    void mark_pushed(const std::string& id) {
        auto c = conn();
        // Only the flag changes. The row's hlc stays, and that is what the next edit takes as its
        // base_hlc.
        auto stmt = *Stmt::prepare(c, "UPDATE notes SET dirty = 0 WHERE id = ?1");
        stmt.bind(1, id);
        ASSERT_TRUE(stmt.run());
    }
    // Goes round the clock and the repo, so rows it writes keep the hlc and times given in the
    // SQL.
    void run(std::string_view sql) {
        auto c = conn();
        ASSERT_TRUE(bl_core::exec(c, sql));
    }
};

std::vector<std::string> titles(const bl_notes::Result<std::vector<bl_notes::NoteRow>>& notes) {
    std::vector<std::string> out;
    if (!notes) return {"error: " + notes.error().message()};
    for (const auto& n : *notes) out.push_back(n.title);
    return out;
}

// Only the first schema step, as a database of the earlier version has it.
struct FirstStepOnly final : bl_core::Module {
    std::string_view id() const override { return "notes"; }
    std::span<const bl_core::Migration> migrations() const override {
        // first(1) is a view into what migrations() returned, and the temporary module is gone
        // once this returns, so the steps must live in storage that does not belong to a module
        // object.
        return bl_notes::NotesModule().migrations().first(1);
    }
};

}  // namespace

TEST(NotesCreate, NormalizesTitleAndBody) {
    struct Case {
        std::string title, body;
        std::string expect_title, expect_body;
    };
    // A title becomes one line: in the second case each \n turns into a space, the \r before the
    // second one stays, and the outer spaces go. A body is trimmed at its ends only, so the blank
    // line between first and second survives. The last case shows that wide, no-break,
    // line-separator and next-line characters count as space too.
    const Case cases[] = {
        {"", "just a body", "", "just a body"},
        {"  line one\nline two\r\nthree ", "x", "line one line two\r three", "x"},
        {"t", "\n\n  first\n\nsecond  \n\n", "t", "first\n\nsecond"},
        {"\u3000wide\u00a0", "\u2028body\u0085", "wide", "body"},
    };
    Store s;
    for (const auto& c : cases) {
        const Note note = s.create(c.title, c.body);
        EXPECT_EQ(note.title, c.expect_title) << c.title;
        EXPECT_EQ(note.body, c.expect_body) << c.body;
        EXPECT_FALSE(note.pinned);
        EXPECT_EQ(note.created_at, note.updated_at);
        const auto st = s.stamp(note.id);
        EXPECT_EQ(st.dirty, 1);
        EXPECT_FALSE(st.base_hlc);
    }
    auto c = s.conn();
    // Neither text is an empty string, so the emptiness check has to come after trimming.
    const auto empty = repo::create_note(c, s.clock, "   ", "\n\t");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "note is empty");
}

TEST(NotesUpdate, UnchangedWritesNothingAndPinningIsAChange) {
    Store s;
    const Note note = s.create("title", "body");
    const auto before = s.stamp(note.id);
    // With the wall time 5 seconds on, a write would show in a new hlc, so the equal hlc below
    // means that nothing was written.
    s.wall += 5000;
    {
        auto c = s.conn();
        // Differs from the stored note in outer whitespace alone, so the comparison has to be made
        // on the normalized texts, "title" and "body".
        const auto same = repo::update_note(c, s.clock, note.id,
                                            {.title = " title ", .body = "body\n", .pinned = false});
        ASSERT_TRUE(same);
        EXPECT_EQ(*same, note);
    }
    EXPECT_EQ(s.stamp(note.id).hlc, before.hlc);

    // Clears dirty so that the 1 seen after pinning comes from the pin, and makes the present hlc
    // the version the pin must record as its base.
    s.mark_pushed(note.id);
    {
        auto c = s.conn();
        const auto pinned = repo::update_note(c, s.clock, note.id, {.pinned = true});
        ASSERT_TRUE(pinned);
        EXPECT_TRUE(pinned->pinned);
        EXPECT_EQ(pinned->body, "body");
        EXPECT_GT(pinned->updated_at, 0);
    }
    const auto after = s.stamp(note.id);
    EXPECT_GT(after.hlc, before.hlc);
    EXPECT_EQ(after.dirty, 1);
    EXPECT_EQ(after.base_hlc, before.hlc);

    auto c = s.conn();
    EXPECT_EQ(repo::update_note(c, s.clock, note.id, {.title = "", .body = "  "}).error().kind, Error::Kind::Empty);
    EXPECT_EQ(repo::update_note(c, s.clock, "nope", {.body = "x"}).error().message(), "note nope not found");
}

TEST(NotesUpdate, BaseVersionIsTheLastPushedOne) {
    Store s;
    const Note pushed = s.create("", "pushed");
    const Note local = s.create("", "local");
    s.mark_pushed(pushed.id);
    const std::string pushed_version = s.stamp(pushed.id).hlc;
    for (const char* body : {"edit one", "edit two"}) {
        auto c = s.conn();
        // The first round finds the pushed row clean and takes its hlc as base; the second finds
        // it dirty and leaves that base alone. A base moved to "edit one" would name a version
        // that was never pushed.
        ASSERT_TRUE(repo::update_note(c, s.clock, pushed.id, {.body = body}));
        ASSERT_TRUE(repo::update_note(c, s.clock, local.id, {.body = body}));
    }
    EXPECT_EQ(s.stamp(pushed.id).base_hlc, pushed_version);
    EXPECT_NE(s.stamp(pushed.id).hlc, pushed_version);
    EXPECT_FALSE(s.stamp(local.id).base_hlc);
}

TEST(NotesDelete, LeavesATombstoneThatOnlyRestoreSees) {
    Store s;
    const Note note = s.create("gone", "findable text");
    const auto before = s.stamp(note.id);
    {
        auto c = s.conn();
        ASSERT_TRUE(repo::delete_note(c, s.clock, note.id));
        EXPECT_EQ(repo::delete_note(c, s.clock, note.id).error().message(), "note " + note.id + " not found");
        EXPECT_EQ(repo::get(c, note.id).error().kind, Error::Kind::NotFound);
        EXPECT_TRUE(repo::list(c, 500)->empty());
        EXPECT_TRUE(repo::search(c, "findable", 500)->empty());
    }
    const auto tomb = s.stamp(note.id);
    EXPECT_TRUE(tomb.deleted_at);
    // A delete is a new version like an edit, so it takes a higher stamp and waits to be pushed.
    // The wall time has not moved in this test, so the counter alone makes the stamp higher.
    EXPECT_GT(tomb.hlc, before.hlc);
    EXPECT_EQ(tomb.dirty, 1);

    {
        auto c = s.conn();
        const auto back = repo::restore(c, s.clock, note.id);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->body, "findable text");
        EXPECT_EQ(titles(repo::search(c, "findable", 500)), std::vector<std::string>{"gone"});
    }
    const auto live = s.stamp(note.id);
    EXPECT_FALSE(live.deleted_at);
    // Restoring a live note is allowed and still renews its version.
    {
        auto c = s.conn();
        ASSERT_TRUE(repo::restore(c, s.clock, note.id));
        EXPECT_EQ(repo::restore(c, s.clock, "missing").error().message(), "note missing not found");
    }
    EXPECT_GT(s.stamp(note.id).hlc, live.hlc);
}

TEST(NotesList, PinnedFirstThenRecentWithConflictCopies) {
    Store s;
    const Note old_pin = s.create("old pinned", "a");
    s.create("older", "b");
    s.create("newer", "c");
    // The three notes were made without moving the wall time, so their change times are set by
    // hand, 1 to 3, to give an order to test.
    s.run("UPDATE notes SET updated_at = CASE title WHEN 'old pinned' THEN 1 WHEN 'older' THEN 2 ELSE 3 END");
    s.run(
        "INSERT INTO notes (id, title, body, created_at, updated_at, hlc, conflict_of, dirty) "
        "VALUES ('copy', 'copy', 'd', 4, 4, 'h', 'other', 1)");
    s.run(
        "INSERT INTO notes (id, title, body, created_at, updated_at, hlc, deleted_at) "
        "VALUES ('dead', 'dead', 'e', 5, 5, 'h', 5)");
    {
        auto c = s.conn();
        ASSERT_TRUE(repo::update_note(c, s.clock, old_pin.id, {.pinned = true}));
    }
    // Set back after the pin, which is a change of its own: with the oldest time, the note can
    // only come first through its pin.
    s.run("UPDATE notes SET updated_at = 1 WHERE title = 'old pinned'");
    auto c = s.conn();
    EXPECT_EQ(titles(repo::list(c, 500)), (std::vector<std::string>{"old pinned", "copy", "newer", "older"}));
    EXPECT_EQ(titles(repo::list(c, 2)), (std::vector<std::string>{"old pinned", "copy"}));
    EXPECT_EQ(repo::list(c, 500)->at(1).conflict_of, "other");
}

TEST(NotesSearch, Table) {
    Store s;
    struct Row {
        const char* title;
        const char* body;
        int pinned;
        int updated;
    };
    const Row rows[] = {
        {"zebra", "plain words here", 0, 1},
        {"plain", "zebra words here", 0, 2},
        {"pinned", "a zebra crossing", 1, 3},
        {"path", "see /usr/local/bin and foo-bar.txt", 0, 4},
        {"hindi", "\u0939\u093f\u0928\u094d\u0926\u0940 \u092d\u093e\u0937\u093e", 0, 5},
        {"bengali", "\u0995\u09cd\u09b7\u09ae\u09be \u0995\u09b0\u09c1\u09a8", 0, 6},
        {"accents", "Cr\u00e8me br\u00fbl\u00e9e", 0, 7},
        {"dead", "zebra tombstone", 0, 8},
        {"release", "make release VERSION=1.2 (don't skip)", 0, 9},
    };
    for (const auto& r : rows) {
        const Note n = s.create(r.title, r.body);
        auto c = s.conn();
        auto stmt = *Stmt::prepare(c, "UPDATE notes SET pinned = ?1, updated_at = ?2 WHERE id = ?3");
        stmt.bind(1, std::int64_t{r.pinned}).bind(2, std::int64_t{r.updated}).bind(3, n.id);
        ASSERT_TRUE(stmt.run());
        if (std::string_view(r.title) == "dead") {
            ASSERT_TRUE(repo::delete_note(c, s.clock, n.id));
        }
    }
    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        V expect;
    };
    // Words may come in any order, from title or body, and may be typed in part, as zeb. "zebra
    // words" finds the notes titled zebra and plain, but not pinned, which lacks "words". Parts
    // joined by punctuation must stand side by side: VERSION=2 finds nothing in VERSION=1.2, while
    // VERSION=1 does.
    const Case cases[] = {
        // Pinned first, then a title hit before a body hit of the same length.
        {"zebra", {"pinned", "zebra", "plain"}},
        {"zeb", {"pinned", "zebra", "plain"}},
        {"zebra words", {"zebra", "plain"}},
        {"words zebra", {"zebra", "plain"}},
        {"zebra nothing", {}},
        {"foo-bar", {"path"}},
        {"/usr/loc", {"path"}},
        {"creme brulee", {"accents"}},
        {"CR\u00c8ME", {"accents"}},
        {"\u0939\u093f\u0928\u094d\u0926\u0940", {"hindi"}},
        {"\u0939\u093f\u0928\u094d", {"hindi"}},
        {"\u0995\u09cd\u09b7\u09ae\u09be", {"bengali"}},
        {"tombstone", {}},
        // Text copied from a note with its punctuation finds it.
        {"VERSION=1.2", {"release"}},
        {"release VERSION=1", {"release"}},
        {"(don't skip)", {"release"}},
        {"VERSION=2", {}},
        // No usable word: the plain list, most recent first.
        {"--- ...", {"pinned", "release", "accents", "bengali", "hindi", "path", "plain", "zebra"}},
    };
    auto c = s.conn();
    for (const auto& q : cases) EXPECT_EQ(titles(repo::search(c, q.query, 500)), q.expect) << q.query;
    EXPECT_EQ(titles(repo::search(c, "zebra", 1)), V{"pinned"});
}

namespace {

// For each query and limit, the store's search gives the notes that ranking the whole rows in one pass gives, in
// its order.
void expect_search_ranks_as_whole_rows(bl_core::Conn& c, std::initializer_list<const char*> queries,
                                       std::initializer_list<std::int64_t> limits) {
    // bm25 gives smaller numbers to better matches, so ascending order puts the best first; 3.0
    // and 1.0 are the weights of title and body. The pin comes before the rank, and the change
    // time decides between equal ranks. The join relies on a note's seq being its rowid in the
    // index.
    const char* plain =
        "SELECT n.id FROM notes_fts f JOIN notes n ON n.seq = f.rowid WHERE notes_fts MATCH ?1 AND n.deleted_at IS NULL "
        "ORDER BY n.pinned DESC, bm25(notes_fts, 3.0, 1.0), n.updated_at DESC LIMIT ?2";
    for (const char* query : queries) {
        for (std::int64_t limit : limits) {
            auto stmt = Stmt::prepare(c, plain);
            ASSERT_TRUE(stmt);
            stmt->bind(1, *bl_notes::fts::prefix_query(query)).bind(2, limit);
            std::vector<std::string> expect;
            while (*stmt->step()) expect.push_back(stmt->text(0));
            ASSERT_FALSE(expect.empty()) << query;
            const auto found = repo::search(c, query, static_cast<std::uint32_t>(limit));
            ASSERT_TRUE(found) << found.error().message();
            std::vector<std::string> got;
            for (const auto& n : *found) got.push_back(n.id);
            EXPECT_EQ(got, expect) << query << " limit " << limit;
        }
    }
}

}  // namespace

TEST(NotesSearch, SameNotesAsRankingWholeRows) {
    // 1,200 notes, some pinned and some deleted, with shuffled change times and repeated bodies, so ranks tie and
    // the change time decides; the store's query must give what ranking the whole rows in one pass gives.
    Store s;
    auto c = s.conn();
    // Row i takes time (i * 7919) % 1201, which differs for each i up to 1200 because 1201 is
    // prime: note 1 gets 713. Of the 109 pinned notes 8 are also deleted, so a limit of 40 can be
    // filled from the 101 live pinned ones alone, while 500 reaches past them.
    ASSERT_TRUE(bl_core::exec(c,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                              "INSERT INTO notes (id, title, body, pinned, created_at, updated_at, hlc, deleted_at) "
                              "SELECT 'n' || i, 'title ' || (i % 7), CASE WHEN i % 2 = 0 THEN 'alpha beta' "
                              "  WHEN i % 5 = 0 THEN 'alpha alpha gamma' ELSE 'gamma delta alphabet ' || (i % 3) END, "
                              "  i % 11 = 0, i, (i * 7919) % 1201, 'h', CASE WHEN i % 13 = 0 THEN i END FROM n"));
    expect_search_ranks_as_whole_rows(c, {"alpha", "gamma", "alp", "title 3", "gamma alpha"}, {40, 500});
}

TEST(NotesSearch, SameNotesWhenFewAreSetAside) {
    // 3,000 notes of which a few are pinned (values an import may keep: 1, 2, -1) or deleted, so the ranking of the
    // matches alone decides; bodies repeat, so ranks tie, and change times tie in pairs, so the order among equal
    // ranks and times is tested too. Each search must give what ranking the whole rows in one pass gives.
    Store s;
    auto c = s.conn();
    // The integer halving makes the paired times: remainders 1916 and 1917 both give 958, the time
    // of note 1. Five notes each get pinned 1, 2 and -1, and since the pin sorts downwards, -1
    // falls behind the plain notes. Six notes, 7, 507 and so on to 2507, are deleted.
    ASSERT_TRUE(bl_core::exec(c,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                              "INSERT INTO notes (id, title, body, pinned, created_at, updated_at, hlc, deleted_at) "
                              "SELECT 'n' || i, 'title ' || (i % 7), CASE i % 4 WHEN 0 THEN 'alpha beta' "
                              "  WHEN 1 THEN 'Crème alpha alpha gamma ' || (i % 5) WHEN 2 THEN 'gamma delta alphabet' "
                              "  ELSE 'beta creme ' || (i % 9) END, "
                              "  CASE i % 600 WHEN 0 THEN 1 WHEN 1 THEN 2 WHEN 2 THEN -1 ELSE 0 END, i, "
                              "  ((i * 7919) % 3001) / 2, 'h', CASE WHEN i % 500 = 7 THEN i END FROM n"));
    expect_search_ranks_as_whole_rows(
        c, {"alpha", "gamma", "alp", "CREME", "crème 3", "title 3", "beta alpha", "delta"}, {1, 10, 40, 500, 3000});
    // The texts come with the rows.
    const auto found = repo::search(c, "delta", 1);
    ASSERT_TRUE(found && found->size() == 1);
    EXPECT_EQ((*found)[0].body_start, "gamma delta alphabet");
    // The id is n and the row number, and the title holds that number modulo 7, so whichever note
    // ranks first, this shows that its title came from the same row.
    EXPECT_EQ((*found)[0].title, "title " + std::to_string(std::stoi((*found)[0].id.substr(1)) % 7));
}

TEST(NotesStore, RepeatedCallsCompileNoStatement) {
    // The store's calls run the connection's kept statements: once each call has run, running it again compiles
    // nothing (SQLite asks the authorizer only while it compiles a statement).
    Store s;
    const std::string id = s.create("first", "alpha words").id;
    auto c = s.conn();
    int compiled = 0;
    sqlite3_set_authorizer(
        c.raw(),
        [](void* count, int, const char*, const char*, const char*, const char*) {
            ++*static_cast<int*>(count);
            return SQLITE_OK;
        },
        &compiled);
    int round = 0;
    // The order matters: delete comes after the calls that need a live note, and restore brings it
    // back for the next round. The round number in the text makes each update a real change; the
    // same text again would write nothing.
    const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
        {"create", [&] { return repo::create_note(c, s.clock, "t", "b " + std::to_string(round)).has_value(); }},
        {"get", [&] { return repo::get(c, id).has_value(); }},
        {"update",
         [&] { return repo::update_note(c, s.clock, id, {.body = "alpha " + std::to_string(round)}).has_value(); }},
        {"list", [&] { return repo::list(c, 50).has_value(); }},
        {"search", [&] { return repo::search(c, "alpha", 50).has_value(); }},
        {"delete", [&] { return repo::delete_note(c, s.clock, id).has_value(); }},
        {"restore", [&] { return repo::restore(c, s.clock, id).has_value(); }},
    };
    for (round = 0; round < 3; ++round) {
        for (const auto& [name, call] : calls) {
            compiled = 0;
            ASSERT_TRUE(call()) << name;
            if (round > 0) {
                EXPECT_EQ(compiled, 0) << name << " compiled a statement again in round " << round;
            }
        }
    }
    // The hook points at compiled, which is destroyed before the connection c, so it is taken off
    // first.
    sqlite3_set_authorizer(c.raw(), nullptr, nullptr);
}

TEST(NotesSchema, SecondStepIndexesExistingRowsWithTitles) {
    support::TempDir dir;
    {
        FirstStepOnly first;
        const bl_core::Module* modules[] = {&first};
        auto db = std::move(*bl_core::Db::open(dir / "old.db", modules));
        auto c = std::move(*db->conn());
        ASSERT_TRUE(bl_core::exec(c,
                                  "INSERT INTO notes (id, body, created_at, updated_at, hlc) "
                                  "VALUES ('n1', 'kept from before', 1, 1, 'h')"));
    }
    bl_notes::NotesModule module;
    const bl_core::Module* modules[] = {&module};
    auto db = std::move(*bl_core::Db::open(dir / "old.db", modules));
    auto c = std::move(*db->conn());
    // The word was written before the later steps ran, so it is found only if they index rows that
    // are already there.
    const auto found = repo::search(c, "before", 10);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().title, "");
    bl_core::hlc::Clock clock("d");
    ASSERT_TRUE(repo::update_note(c, clock, "n1", {.title = "fresh title"}));
    EXPECT_EQ(titles(repo::search(c, "fresh", 10)), std::vector<std::string>{"fresh title"});
    EXPECT_TRUE(repo::search(c, "before", 10)->size() == 1);
}

TEST(NoteJson, KeysInOrderAndNullConflict) {
    const Note note{"id1", "T", "B", true, 1, 2, std::nullopt};
    EXPECT_EQ(support::json::dump(bl_notes::to_json(note)),
              R"({"id":"id1","title":"T","body":"B","pinned":true,"createdAt":1,"updatedAt":2,"conflictOf":null})");
    Note copy = note;
    copy.conflict_of = "id0";
    EXPECT_EQ(bl_notes::to_json(copy)["conflictOf"], "id0");
}
