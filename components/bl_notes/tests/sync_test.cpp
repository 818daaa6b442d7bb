/*
 * Checks how a remote note state is merged into a device's table, how waiting rows are read and
 * marked as pushed, and how a state is written to and read from JSON. Merge tests build NoteOps,
 * store the starting rows, merge through apply_one or apply_remote_all, and compare the table as
 * text, often together with the full-text index and the next stamp of the clock. Two random tests
 * go further: one holds a batch merged at once against the same ops merged singly, and the other
 * lets two devices edit and sync through an in-memory Bucket until they agree.
 */
#include "bl_notes/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "bl_core/ids.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace repo = bl_notes::repo;
namespace note_sync = bl_notes::sync;
using bl_core::Stmt;
using bl_core::hlc::Hlc;
using note_sync::ApplyOutcome;
using note_sync::NoteOp;
using Kind = ApplyOutcome::Kind;

namespace {

// One remote state merged on its own, as a batch of one.
bl_notes::Result<ApplyOutcome> apply_one(bl_core::Conn& conn, bl_core::hlc::Clock& clock, const NoteOp& remote) {
    auto outcomes = note_sync::apply_remote_all(conn, clock, std::span(&remote, 1));
    if (!outcomes) return std::unexpected(outcomes.error());
    return std::move(outcomes->front());
}

// The clock's wall time in the merge table: ahead of every stamp there, so a stamp made during a merge is
// (clock_wall, counter) and the counter shows whether the clock observed the remote stamp.
constexpr std::uint64_t clock_wall = 1'000'000;

// A notes database with a clock whose wall time moves only when the test moves it.
struct Device {
    support::TempDir dir;
    bl_notes::NotesModule module;
    std::unique_ptr<bl_core::Db> db;
    // Declared before clock, whose lambda reads it through this; a Device must therefore stay
    // where it was built, and Replica builds its own in place. dir comes first of all, so it is
    // destroyed after the database is closed.
    std::uint64_t wall;
    bl_core::hlc::Clock clock;

    explicit Device(std::string node, std::uint64_t start = clock_wall)
        : wall(start), clock(std::move(node), [this] { return wall; }) {
        const bl_core::Module* modules[] = {&module};
        db = std::move(*bl_core::Db::open(dir / "brimlatch.db", modules));
        // These tests commit thousands of times; waiting for the disk each time would only make them slow.
        auto c = conn();
        EXPECT_TRUE(bl_core::exec(c, "PRAGMA synchronous = OFF"));
    }
    bl_core::Conn conn() { return std::move(*db->conn()); }
};

struct Stored {
    NoteOp op;
    bool dirty;
};

// Every row with its dirty flag, read with a query of the test's own.
std::vector<Stored> table(bl_core::Conn& conn) {
    // The columns follow the field order of NoteOp, which is filled by position below; dirty comes
    // last, at index 10. Changing one order without the other would mix up fields.
    auto stmt = *Stmt::prepare(conn,
                               "SELECT id, hlc, base_hlc, title, body, pinned, created_at, updated_at, deleted_at, "
                               "conflict_of, dirty FROM notes ORDER BY id");
    std::vector<Stored> rows;
    while (*stmt.step())
        rows.push_back({NoteOp{stmt.text(0), stmt.text(1), stmt.opt_text(2), stmt.text(3), stmt.text(4),
                               stmt.int64(5) != 0, stmt.int64(6), stmt.int64(7), stmt.opt_int64(8), stmt.opt_text(9)},
                        stmt.int64(10) != 0});
    return rows;
}

// One line per row in id order, readable in a failure message.
std::string show(std::vector<Stored> rows) {
    // Expected rows are written with the note first and its copy second, but a copy's derived id
    // may sort on either side of n1, so both sides of a comparison are brought into one order
    // here.
    std::sort(rows.begin(), rows.end(), [](const Stored& a, const Stored& b) { return a.op.id < b.op.id; });
    std::string out;
    for (const auto& r : rows)
        out += support::json::dump(note_sync::to_json(r.op)) + (r.dirty ? " dirty\n" : " clean\n");
    return out;
}

// The external-content index checked against the table itself.
void expect_index_consistent(bl_core::Conn& conn, const std::string& context) {
    // For an external-content FTS5 table, the rank value 1 makes the check compare the index with
    // the notes table too, not only with itself. A mismatch comes back as an error from this
    // INSERT.
    EXPECT_TRUE(bl_core::exec(conn, "INSERT INTO notes_fts (notes_fts, rank) VALUES ('integrity-check', 1)"))
        << context << ": " << bl_core::last_error(conn);
}

// Numbers are padded, as in 0000000000100-000000-r for at(100), so comparing two stamps as strings
// orders them as stamps.
std::string at(std::uint64_t wall, std::uint32_t counter = 0, const char* node = "r") {
    return Hlc{wall, counter, node}.text();
}
const std::string s50 = at(50), s100 = at(100), s200 = at(200), s300 = at(300);
// Taking in the remote stamp uses counter 0 at clock_wall, so a version made during the merge gets
// counter 1 and the clock gives 2 next.
const std::string stamped_in_merge = at(clock_wall, 1, "l");

NoteOp version(std::string hlc, std::optional<std::string> base, std::string body) {
    return NoteOp{"n1", std::move(hlc), std::move(base), "", std::move(body), false, 10,
                  20,   std::nullopt,   std::nullopt};
}
template <class Change>
NoteOp with(NoteOp op, Change change) {
    change(op);
    return op;
}
NoteOp deleted(NoteOp op) {
    op.deleted_at = 77;
    return op;
}
// A conflict copy as every device makes it from the losing version.
NoteOp copy_of(const NoteOp& loser) {
    // The id is derived from the note's id and the loser's hlc, so two devices that settle the
    // same conflict on their own make one and the same copy, not two. The loser's hlc, texts and
    // times are kept; pin and base are dropped, and conflict_of names the note it came from.
    return NoteOp{bl_core::ids::derived_id({"n1", loser.hlc}),
                  loser.hlc,
                  std::nullopt,
                  loser.title,
                  loser.body,
                  false,
                  loser.created_at,
                  loser.updated_at,
                  std::nullopt,
                  "n1"};
}

}  // namespace

TEST(NoteMerge, Table) {
    // Two devices edit the version at 100; the pair meets on either device and makes the same copy there.
    const NoteOp mine = with(version(s200, s100, "mine"), [](NoteOp& o) {
        o.title = "t";
        o.updated_at = 21;
    });
    const NoteOp theirs = with(version(s300, s100, "theirs"), [](NoteOp& o) {
        o.title = "t";
        o.updated_at = 31;
    });
    // The copy of a pinned loser with a base is unpinned and has no base.
    const NoteOp lost = with(version(s200, s100, "lost"), [](NoteOp& o) {
        o.pinned = true;
        o.created_at = 5;
    });
    // Stamped 500 ms ahead of the device's clock with counter 3. Taking it in moves the clock to
    // that time with counter 4, so the next stamp has counter 5.
    const NoteOp far_ahead = version(at(clock_wall + 500, 3), std::nullopt, "from the future");
    // A remote replaces the row without a copy when it builds on it. For a clean row a base at or
    // after the row's hlc is enough: row 100, remote 300 on base 200 is a fast-forward. For a
    // dirty row the base must be the row's own hlc, because a later one only shows that other
    // versions came between; with differing texts the same numbers then end in a conflict. A
    // remote no newer than the row's base changes nothing.
    struct Case {
        const char* name;
        std::vector<Stored> before;
        NoteOp remote;
        // When neither side builds on the other and the texts differ, the newer hlc keeps the note
        // and the older becomes a copy. If the row wins, it takes the remote's hlc as base and
        // turns dirty: 300 on base 100 against a remote 200 ends as 300 on base 200. A device
        // holding 200 can then take it as a plain step forward. Equal texts settle without a copy.
        Kind kind;
        // For a conflict the copy must be the last entry, since the loop takes the expected
        // copy_id from there.
        std::vector<Stored> after;
        // The default fits a merge that takes in the remote stamp and makes none of its own; a
        // case whose merge writes a new version expects counter 2.
        std::string next_stamp = at(clock_wall, 1, "l");  // what the clock gives next
    };
    // Between a tombstone and a live version the live one wins, whichever is newer. A live remote
    // that is also newer is stored as it came. If the tombstone is newer, the live text gets a
    // fresh stamp with the tombstone's hlc as base; under its old stamp it would still rank below
    // the tombstone.
    const Case cases[] = {
        {"a new id is stored clean", {}, far_ahead, Kind::Inserted, {{far_ahead, false}}, at(clock_wall + 500, 5, "l")},
        {"the same version again",
         {{far_ahead, false}},
         far_ahead,
         Kind::Unchanged,
         {{far_ahead, false}},
         at(clock_wall + 500, 5, "l")},
        {"clean row, newer version built on it",
         {{version(s100, std::nullopt, "old"), false}},
         version(s200, s100, "new"),
         Kind::FastForward,
         {{version(s200, s100, "new"), false}}},
        {"dirty edit, its base arrives late",
         {{version(s200, s100, "edit"), true}},
         version(s100, s50, "old"),
         Kind::Unchanged,
         {{version(s200, s100, "edit"), true}}},
        {"clean row already holds the older remote",
         {{version(s300, s200, "now"), false}},
         version(s100, s50, "then"),
         Kind::Unchanged,
         {{version(s300, s200, "now"), false}}},
        {"two edits of a clean note, remote newer",
         {{mine, true}},
         theirs,
         Kind::Conflict,
         {{theirs, false}, {copy_of(mine), true}}},
        {"the same two edits on the other device",
         {{theirs, true}},
         mine,
         Kind::Conflict,
         {{with(theirs, [&](NoteOp& o) { o.base_hlc = s200; }), true}, {copy_of(mine), true}}},
        {"older concurrent pinned remote against a clean row",
         {{version(s300, s100, "kept"), false}},
         lost,
         Kind::Conflict,
         {{version(s300, s200, "kept"), true}, {copy_of(lost), true}}},
        {"a remote without base is concurrent",
         {{version(s100, std::nullopt, "a"), false}},
         version(s200, std::nullopt, "b"),
         Kind::Conflict,
         {{version(s200, std::nullopt, "b"), false}, {copy_of(version(s100, std::nullopt, "a")), true}}},
        {"same text, newer remote pins",
         {{version(s200, s100, "x"), true}},
         with(version(s300, s100, "x"), [](NoteOp& o) { o.pinned = true; }),
         Kind::Merged,
         {{with(version(s300, s100, "x"), [](NoteOp& o) { o.pinned = true; }), false}}},
        {"same text, newer local pin stays",
         {{with(version(s300, s100, "x"), [](NoteOp& o) { o.pinned = true; }), true}},
         version(s200, s100, "x"),
         Kind::Merged,
         {{with(version(s300, s200, "x"), [](NoteOp& o) { o.pinned = true; }), true}}},
        {"same text, conflict_of differs",
         {{version(s200, s100, "x"), true}},
         with(version(s300, s100, "x"), [](NoteOp& o) { o.conflict_of = "other"; }),
         Kind::Merged,
         {{with(version(s300, s100, "x"), [](NoteOp& o) { o.conflict_of = "other"; }), false}}},
        {"local tombstone, newer live remote",
         {{deleted(version(s200, s100, "gone")), true}},
         version(s300, s100, "edited"),
         Kind::Merged,
         {{version(s300, s100, "edited"), false}}},
        {"local tombstone, older live remote",
         {{deleted(version(s300, s100, "gone")), true}},
         version(s200, s100, "edited"),
         Kind::Merged,
         {{version(stamped_in_merge, s300, "edited"), true}},
         at(clock_wall, 2, "l")},
        {"live local edit, newer remote tombstone",
         {{version(s200, s100, "kept"), true}},
         deleted(version(s300, s100, "gone")),
         Kind::Merged,
         {{version(stamped_in_merge, s300, "kept"), true}},
         at(clock_wall, 2, "l")},
        {"both deleted with different texts",
         {{deleted(version(s200, s100, "a")), true}},
         deleted(version(s300, s100, "b")),
         Kind::Merged,
         {{deleted(version(s300, s100, "b")), false}}},
        {"the copy exists and was deleted",
         {{mine, true}, {deleted(copy_of(mine)), false}},
         theirs,
         Kind::Conflict,
         {{theirs, false}, {deleted(copy_of(mine)), false}}},
        // A version that skipped others (a snapshot) against an edit that was never pushed.
        {"offline edit against a skipped version",
         {{version(s100, s50, "offline"), true}},
         version(s300, s200, "snapshot"),
         Kind::Conflict,
         {{version(s300, s200, "snapshot"), false}, {copy_of(version(s100, s50, "offline")), true}}},
        {"dirty row whose push was stored but not marked",
         {{version(s100, s50, "pushed"), true}},
         version(s300, s100, "next"),
         Kind::FastForward,
         {{version(s300, s100, "next"), false}}},
        {"clean row catches up through a snapshot",
         {{version(s100, s50, "old"), false}},
         version(s300, s200, "snapshot"),
         Kind::FastForward,
         {{version(s300, s200, "snapshot"), false}}},
        {"dirty row, skipped version with the same text",
         {{version(s100, s50, "same"), true}},
         version(s300, s200, "same"),
         Kind::Merged,
         {{version(s300, s200, "same"), false}}},
    };
    for (const auto& c : cases) {
        // Each case needs a new device: they all use note n1, and next_stamp counts from a clock
        // that has given nothing yet.
        Device d("l");
        auto conn = d.conn();
        for (const auto& row : c.before) ASSERT_TRUE(note_sync::write(conn, row.op, row.dirty)) << c.name;
        const auto outcome = apply_one(conn, d.clock, c.remote);
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
        EXPECT_EQ(static_cast<int>(outcome->kind), static_cast<int>(c.kind)) << c.name;
        const std::string copy_id = c.kind == Kind::Conflict ? c.after.back().op.id : "";
        EXPECT_EQ(outcome->copy_id, copy_id) << c.name;
        EXPECT_EQ(show(table(conn)), show(c.after)) << c.name;
        expect_index_consistent(conn, c.name);
        EXPECT_EQ(d.clock.now().text(), c.next_stamp) << c.name;
    }
}

TEST(NoteMerge, UnreadableStampChangesNothing) {
    Device d("l");
    auto conn = d.conn();
    const NoteOp stored = version(s100, std::nullopt, "stored");
    ASSERT_TRUE(note_sync::write(conn, stored, false));
    for (const char* bad : {"not a stamp", "0000000000300-000000-", "0000000000300- 00000-r"}) {
        const auto outcome = apply_one(conn, d.clock, version(bad, s100, "other"));
        ASSERT_FALSE(outcome) << bad;
        EXPECT_EQ(outcome.error().message(), std::string("invalid HLC: \"") + bad + "\"");
        EXPECT_EQ(outcome.error().kind, bl_notes::Error::Kind::Core);
    }
    EXPECT_EQ(show(table(conn)), show({{stored, false}}));
    // Counter 0 is still free, so the refused stamp was turned down before the clock took it in.
    EXPECT_EQ(d.clock.now().text(), at(clock_wall, 0, "l"));
}

TEST(NoteMerge, ABatchInOneTransactionRollsBackWhole) {
    Device d("l");
    auto conn = d.conn();
    const NoteOp stored = version(s100, std::nullopt, "stored words");
    ASSERT_TRUE(note_sync::write(conn, stored, false));
    const NoteOp fresh = with(version(s200, std::nullopt, "fresh words"), [](NoteOp& o) { o.id = "n2"; });
    const std::vector<NoteOp> batch = {fresh, version(s300, s100, "replaced words"),
                                       with(version("bad", s100, "x"), [](NoteOp& o) { o.id = "n3"; })};
    {
        // The block ends without commit, which must undo the two merges that succeeded along with
        // the failed one.
        auto tx = std::move(*bl_core::Tx::begin(conn));
        EXPECT_TRUE(apply_one(conn, d.clock, batch[0]));
        EXPECT_TRUE(apply_one(conn, d.clock, batch[1]));
        EXPECT_FALSE(apply_one(conn, d.clock, batch[2]));
    }
    EXPECT_EQ(show(table(conn)), show({{stored, false}}));
    expect_index_consistent(conn, "after the rollback");
    EXPECT_EQ(repo::search(conn, "stored", 500)->size(), 1u);
    EXPECT_TRUE(repo::search(conn, "replaced", 500)->empty());

    auto tx = std::move(*bl_core::Tx::begin(conn));
    for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(apply_one(conn, d.clock, batch[i]));
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(show(table(conn)), show({{batch[1], false}, {fresh, false}}));
    EXPECT_TRUE(repo::search(conn, "stored", 500)->empty());
    EXPECT_EQ(repo::search(conn, "replaced", 500)->size(), 1u);
}

TEST(NoteMerge, AFailedBatchOutsideATransactionLeavesNothingForTheNext) {
    // Outside a transaction each step of a batch stands alone: the rows of one whose writing failed must not be
    // written with the next batch.
    Device d("l");
    auto conn = d.conn();
    // Makes the write fail for the row with id bad and no other; being a TEMP trigger, it belongs
    // to this connection alone.
    ASSERT_TRUE(bl_core::exec(conn,
                              "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.notes WHEN new.id = 'bad' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const NoteOp kept = version(s100, std::nullopt, "kept words");
    const NoteOp refused = with(version(s100, std::nullopt, "refused words"), [](NoteOp& o) { o.id = "bad"; });
    const NoteOp lost = with(version(s100, std::nullopt, "lost words"), [](NoteOp& o) { o.id = "n2"; });
    // lost could be written on its own, but shares the batch with refused. The final table holds
    // kept alone, so neither row was stored then or carried into the next batch.
    EXPECT_FALSE(note_sync::apply_remote_all(conn, d.clock, std::vector{lost, refused}));
    ASSERT_TRUE(bl_core::exec(conn, "DROP TRIGGER temp.refuse"));
    ASSERT_TRUE(apply_one(conn, d.clock, kept));
    EXPECT_EQ(show(table(conn)), show({{kept, false}}));
    expect_index_consistent(conn, "after the failed batch");
}

namespace {

// Everything a merge leaves behind: each row with its seq and dirty flag, every word of the index with the row,
// column and place it was found at, and the next stamp of the clock.
std::string merged_state(Device& d) {
    auto conn = d.conn();
    std::string out;
    // Ordered by seq and printing it, because the index names rows by seq: two ways of merging
    // must also hand out the same numbers.
    auto rows = *Stmt::prepare(conn, "SELECT seq, dirty, id FROM notes ORDER BY seq");
    while (*rows.step()) {
        out += std::to_string(rows.int64(0)) + (rows.int64(1) != 0 ? " dirty " : " clean ");
        out += support::json::dump(note_sync::to_json(**note_sync::load(conn, rows.text(2)))) + "\n";
    }
    // An instance table of fts5vocab lists each single occurrence of a term, so two indexes that
    // find the same notes but differ in word places still show as different.
    EXPECT_TRUE(bl_core::exec(
        conn, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING fts5vocab(main, notes_fts, instance)"));
    auto words = *Stmt::prepare(conn, "SELECT term, doc, col, offset FROM temp.words ORDER BY term, doc, col, offset");
    while (*words.step())
        out += words.text(0) + " " + std::to_string(words.int64(1)) + " " + words.text(2) + " " +
               std::to_string(words.int64(3)) + "\n";
    expect_index_consistent(conn, "merged");
    return out + "next " + d.clock.now().text();
}

// A random remote state of one of `ids` notes, from a few stamps of two makers, so that ops meet the same rows
// again within one batch and every way of merging comes up.
NoteOp random_op(std::mt19937& random, int ids) {
    const char* texts[] = {"alpha words", "beta words", "gamma", "", "alpha words again"};
    // Nine wall times from 500 ms before clock_wall to 300 ms after it, two counters and two nodes
    // make 36 stamps, few enough to meet again. The order in which the arguments draw from random
    // is up to the compiler, so a seed need not give the same ops everywhere.
    auto stamp = [&] { return at(clock_wall - 500 + 100 * (random() % 9), random() % 2, random() % 2 ? "r" : "q"); };
    NoteOp op{"n" + std::to_string(random() % ids),
              stamp(),
              std::nullopt,
              texts[random() % 5],
              texts[random() % 5],
              random() % 3 == 0,
              10,
              std::int64_t(random() % 100),
              std::nullopt,
              std::nullopt};
    // On average three in four ops get a base. A third of those take any stamp, even one later
    // than the op's own; for the rest, min keeps the base at or before the op's hlc.
    if (random() % 4 != 0) op.base_hlc = random() % 3 == 0 ? stamp() : std::min(op.hlc, stamp());
    if (random() % 4 == 0) op.deleted_at = 77;
    if (random() % 8 == 0) op.conflict_of = "n0";
    return op;
}

}  // namespace

TEST(NoteMerge, ABatchMergedAtOnceLeavesWhatOpByOpLeaves) {
    std::map<Kind, int> seen;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Every tenth batch is a snapshot larger than the statements the rows are written in.
        const bool large = seed % 10 == 0;
        // Small batches put 30 ops on 6 notes, so later ops meet rows that earlier ones in the
        // batch changed. Large ones, at seeds 10, 20, 30 and 40, put 1500 ops on 1200 ids, so some
        // ids must repeat there too.
        const int ids = large ? 1200 : 6;
        std::vector<Stored> before;
        for (int n = 0; n < (large ? 300 : 4); ++n) before.push_back({random_op(random, ids), random() % 2 == 0});
        std::vector<NoteOp> batch;
        for (int n = 0; n < (large ? 1500 : 30); ++n) batch.push_back(random_op(random, ids));

        // Both carry the node name l, since it is part of the stamps made during a merge and those
        // must come out equal.
        Device one_by_one("l"), at_once("l");
        for (Device* d : {&one_by_one, &at_once}) {
            auto conn = d->conn();
            for (const auto& row : before) ASSERT_TRUE(note_sync::write(conn, row.op, row.dirty));
        }
        std::vector<ApplyOutcome> expected;
        {
            auto conn = one_by_one.conn();
            auto tx = std::move(*bl_core::Tx::begin(conn));
            for (const auto& op : batch) expected.push_back(*apply_one(conn, one_by_one.clock, op));
            ASSERT_TRUE(tx.commit());
        }
        {
            auto conn = at_once.conn();
            auto tx = std::move(*bl_core::Tx::begin(conn));
            const auto outcomes = note_sync::apply_remote_all(conn, at_once.clock, batch);
            ASSERT_TRUE(outcomes) << outcomes.error().message();
            ASSERT_TRUE(tx.commit());
            EXPECT_TRUE(*outcomes == expected);
        }
        EXPECT_EQ(merged_state(at_once), merged_state(one_by_one));
        for (const auto& outcome : expected) ++seen[outcome.kind];
    }
    for (Kind kind : {Kind::Inserted, Kind::FastForward, Kind::Unchanged, Kind::Merged, Kind::Conflict})
        EXPECT_GT(seen[kind], 10) << static_cast<int>(kind);
}

TEST(NoteSyncStore, WriteReplacesEveryColumnAndKeepsSeq) {
    Device d("l");
    auto conn = d.conn();
    const auto note = *repo::create_note(conn, d.clock, "title", "original words");
    auto seq_of = [&](const std::string& id) {
        auto stmt = *Stmt::prepare(conn, "SELECT seq FROM notes WHERE id = ?1");
        stmt.bind(1, id);
        return *stmt.step() ? stmt.int64(0) : -1;
    };
    const std::int64_t seq = seq_of(note.id);
    const NoteOp replaced{note.id, s300, s200, "", "replacement text", true, 5, 6, 7, "other"};
    ASSERT_TRUE(note_sync::write(conn, replaced, false));
    // The index refers to a note by seq, so replacing the row must not give it a new one; its old
    // index entries would be left behind.
    EXPECT_EQ(seq_of(note.id), seq);
    EXPECT_EQ(show(table(conn)), show({{replaced, false}}));
    EXPECT_EQ(*note_sync::load(conn, note.id), replaced);
    EXPECT_FALSE(*note_sync::load(conn, "missing"));
    expect_index_consistent(conn, "after the upsert");
    auto hits = [&](const char* word) {
        auto stmt = *Stmt::prepare(conn, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH ?1");
        stmt.bind(1, word);
        EXPECT_TRUE(*stmt.step());
        return stmt.int64(0);
    };
    EXPECT_EQ(hits("replacement"), 1);
    EXPECT_EQ(hits("original"), 0);
    EXPECT_EQ(hits("title"), 0);
}

TEST(NoteSyncStore, OpsInVersionOrderAndMarkPushedKeepsLaterEdits) {
    Device d("l");
    auto conn = d.conn();
    const auto first = *repo::create_note(conn, d.clock, "", "first");
    const auto second = *repo::create_note(conn, d.clock, "", "second");
    const auto third = *repo::create_note(conn, d.clock, "", "third");
    ASSERT_TRUE(repo::update_note(conn, d.clock, first.id, {.body = "first, edited"}));
    ASSERT_TRUE(repo::delete_note(conn, d.clock, third.id));
    auto ids = [](const bl_notes::Result<std::vector<NoteOp>>& ops) {
        std::vector<std::string> out;
        for (const auto& op : *ops) out.push_back(op.id);
        return out;
    };
    const auto read = note_sync::dirty_ops(conn);
    ASSERT_TRUE(read);
    // second was not touched after its creation, first was edited after third was created, and
    // third was deleted last, so the order follows the latest stamp and not creation. Tombstones
    // are among the waiting rows, since a delete has to reach other devices.
    EXPECT_EQ(ids(read), (std::vector<std::string>{second.id, first.id, third.id}));
    EXPECT_TRUE(read->back().deleted_at);

    // An edit between the read and the push's acknowledgement keeps that row waiting.
    ASSERT_TRUE(repo::update_note(conn, d.clock, second.id, {.body = "second, edited"}));
    // The ops still carry the stamps they were read with. second has a newer hlc by now, so
    // marking must pass it by; clearing it by id alone would leave the later edit unpushed.
    ASSERT_TRUE(note_sync::mark_pushed(conn, *read));
    EXPECT_EQ(ids(note_sync::dirty_ops(conn)), std::vector<std::string>{second.id});
    EXPECT_EQ(ids(note_sync::all_ops(conn)), (std::vector<std::string>{first.id, third.id, second.id}));
}

TEST(NoteOpJson, WritesTenKeysInOrder) {
    struct Case {
        NoteOp op;
        const char* text;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would change the last digit and fail the round trip.
    const Case cases[] = {
        {NoteOp{"n1", s100, std::nullopt, "", "b", false, 1, 2, std::nullopt, std::nullopt},
         R"({"id":"n1","hlc":"0000000000100-000000-r","baseHlc":null,"title":"","body":"b","pinned":false,)"
         R"("createdAt":1,"updatedAt":2,"deletedAt":null,"conflictOf":null})"},
        {NoteOp{"n1", s200, s100, "T", "line\n\"q\"", true, -1, 9007199254740993, 3, "n0"},
         R"({"id":"n1","hlc":"0000000000200-000000-r","baseHlc":"0000000000100-000000-r","title":"T",)"
         R"("body":"line\n\"q\"","pinned":true,"createdAt":-1,"updatedAt":9007199254740993,"deletedAt":3,)"
         R"("conflictOf":"n0"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::json::dump(note_sync::to_json(c.op)), c.text);
        const auto back = note_sync::op_from_json(*support::json::parse_unique(c.text));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.op) << c.text;
    }
}

TEST(NoteOpJson, ReadTable) {
    const NoteOp plain{"n1", "h", std::nullopt, "", "b", true, 1, 2, std::nullopt, std::nullopt};
    const NoteOp full{"n1", "h", "g", "T", "b", true, 1, 2, 3, "n0"};
    struct Case {
        const char* text;
        std::optional<NoteOp> op;
        const char* error;
    };
    // An object may have its keys in any order and hold unknown ones, and baseHlc, title,
    // deletedAt and conflictOf may be missing. Null is taken for three of these, but not for
    // title, where absence means an empty text. Of several missing keys the first in writing order
    // is named: pinned and createdAt alone report id. An array must hold all ten values in order.
    const Case cases[] = {
        {R"({"id":"n1","hlc":"h","body":"b","pinned":true,"createdAt":1,"updatedAt":2})", plain, nullptr},
        {R"({"updatedAt":2,"createdAt":1,"pinned":true,"body":"b","hlc":"h","id":"n1","title":""})", plain, nullptr},
        {R"({"id":"n1","hlc":"h","baseHlc":null,"title":"","body":"b","pinned":true,"createdAt":1,"updatedAt":2,)"
         R"("deletedAt":null,"conflictOf":null})",
         plain, nullptr},
        {R"({"id":"n1","extra":{"id":5,"x":[1]},"hlc":"h","body":"b","pinned":true,"createdAt":1,"updatedAt":2,)"
         R"("Title":7})",
         plain, nullptr},
        {R"(["n1","h","g","T","b",true,1,2,3,"n0"])", full, nullptr},
        {R"(["n1","h",null,"","b",true,1,2,null,null])", plain, nullptr},
        {R"({"id":"n1","hlc":"h","body":"b","createdAt":1,"updatedAt":2})", std::nullopt, "missing field `pinned`"},
        {R"({"pinned":true,"createdAt":1})", std::nullopt, "missing field `id`"},
        {R"({"id":"n1","hlc":"h","updatedAt":2})", std::nullopt, "missing field `body`"},
        {R"({"id":"n1","hlc":"h","body":"b","pinned":true,"createdAt":1})", std::nullopt, "missing field `updatedAt`"},
        {R"({"id":"n1","id":"n2","hlc":"h","body":"b","pinned":true,"createdAt":1,"updatedAt":2})", std::nullopt,
         "duplicate field `id`"},
        // A wrong type is reported where it stands, before any missing key.
        {R"({"id":5})", std::nullopt, "invalid type: expected a string, found number"},
        {R"({"id":"n1","hlc":"h","body":"b","pinned":1,"createdAt":1,"updatedAt":2})", std::nullopt,
         "invalid type: expected a boolean, found number"},
        {R"({"id":"n1","hlc":"h","title":null,"body":"b","pinned":true,"createdAt":1,"updatedAt":2})", std::nullopt,
         "invalid type: expected a string, found null"},
        {R"({"id":"n1","hlc":"h","body":"b","pinned":true,"createdAt":1.5,"updatedAt":2})", std::nullopt,
         "invalid type: expected i64, found number"},
        {R"({"id":"n1","hlc":"h","body":"b","pinned":true,"createdAt":1,"updatedAt":2,"deletedAt":"3"})", std::nullopt,
         "invalid type: expected i64, found string"},
        {R"(["n1","h",null,"","b",true,1,2,null])", std::nullopt, "invalid length 9, expected an array of 10 values"},
        {R"("n1")", std::nullopt, "invalid type: expected a note state, found string"},
    };
    for (const auto& c : cases) {
        // Repeated keys are refused while parsing, so that error is carried over as the outcome
        // and checked like those of op_from_json.
        const auto parsed = support::json::parse_unique(c.text);
        const auto op = parsed ? note_sync::op_from_json(*parsed)
                               : support::Outcome<NoteOp>(std::unexpected(parsed.error()));
        if (c.op) {
            ASSERT_TRUE(op) << c.text << ": " << op.error();
            EXPECT_EQ(*op, *c.op) << c.text;
        } else {
            ASSERT_FALSE(op) << c.text;
            EXPECT_EQ(op.error(), c.error) << c.text;
        }
    }
}

namespace {

// The sync store of two devices as far as the merge sees it: each device's pushed batches in order, and the
// snapshots made by compaction, each with how many batches of each device it covers.
struct Bucket {
    struct Snapshot {
        std::vector<NoteOp> ops;
        std::map<std::string, std::size_t> cursors;
    };
    // Batches are only appended, so a count of batches read is also the place to go on from.
    std::map<std::string, std::vector<std::vector<NoteOp>>> logs;
    std::vector<Snapshot> snapshots;
};

struct Replica {
    std::string name;
    Device device;
    std::map<std::string, std::size_t> cursors;  // batches applied, per device
    std::size_t snapshots_seen = 0;

    // name copies id before device moves it away, which holds because name is declared first.
    Replica(std::string id, std::uint64_t start) : name(id), device(std::move(id), start) {}
};

struct Tally {
    std::map<Kind, int> outcomes;
    int dirty_meetings = 0;
};

std::optional<Stored> row_of(bl_core::Conn& conn, const std::string& id) {
    for (auto& row : table(conn))
        if (row.op.id == id) return row;
    return std::nullopt;
}

// The text may live on in the note itself or in a conflict copy that points to it; either counts
// as kept.
bool holds_body(bl_core::Conn& conn, const std::string& id, const std::string& body) {
    auto stmt = *Stmt::prepare(conn,
                               "SELECT EXISTS(SELECT 1 FROM notes WHERE (id = ?1 OR conflict_of = ?1) AND body = ?2)");
    stmt.bind(1, id).bind(2, body);
    return *stmt.step() && stmt.int64(0) == 1;
}

// Applies pulled ops in one transaction, as note sync does, and checks that a local edit no other device has
// seen survives each merge it meets.
void apply_pulled(Replica& r, const std::vector<NoteOp>& ops, Tally& tally) {
    auto conn = r.device.conn();
    auto tx = std::move(*bl_core::Tx::begin(conn));
    for (const auto& op : ops) {
        const auto before = row_of(conn, op.id);
        const auto outcome = apply_one(conn, r.device.clock, op);
        ASSERT_TRUE(outcome) << outcome.error().message();
        ++tally.outcomes[outcome->kind];
        if (before && before->dirty && !before->op.deleted_at) {
            ++tally.dirty_meetings;
            EXPECT_TRUE(holds_body(conn, op.id, before->op.body))
                << r.name << " lost " << support::json::dump(note_sync::to_json(before->op)) << " to "
                << support::json::dump(note_sync::to_json(op));
        }
    }
    ASSERT_TRUE(tx.commit());
}

// One sync pass: the newest unseen snapshot, then every device's batches after the cursors, then the push of
// the waiting rows; compaction afterwards, when asked.
void pass(Replica& r, Bucket& bucket, bool compact, Tally& tally) {
    // Only the newest snapshot is read; as each is a full table, it takes the place of the earlier
    // ones.
    if (bucket.snapshots.size() > r.snapshots_seen) {
        const auto& snapshot = bucket.snapshots.back();
        apply_pulled(r, snapshot.ops, tally);
        // max keeps a cursor from going back when this device has read further than the snapshot's
        // maker had.
        for (const auto& [device, n] : snapshot.cursors) r.cursors[device] = std::max(r.cursors[device], n);
        r.snapshots_seen = bucket.snapshots.size();
    }
    // n refers to the cursor itself, so each applied batch moves it on. The device's own log is
    // walked too, but its cursor already stands at the end after a push.
    for (const auto& [device, batches] : bucket.logs)
        for (auto& n = r.cursors[device]; n < batches.size(); ++n) apply_pulled(r, batches[n], tally);
    auto conn = r.device.conn();
    // Read after the pulls, so copies and winning versions made by those merges go out in the same
    // pass.
    const auto waiting = *note_sync::dirty_ops(conn);
    if (!waiting.empty()) {
        bucket.logs[r.name].push_back(waiting);
        ASSERT_TRUE(note_sync::mark_pushed(conn, waiting));
        r.cursors[r.name] = bucket.logs[r.name].size();
    }
    // Taken after the push, so the table and the cursors agree on what is covered. snapshots_seen
    // stays as it is, so the maker reads its own snapshot in its next pass and must cope with
    // that.
    if (compact) bucket.snapshots.push_back({*note_sync::all_ops(conn), r.cursors});
}

// Quiet means that the device has applied each batch and has nothing left to push. Looking up a
// device it has not heard of adds a cursor of 0, which is why r is not const.
bool quiet(Replica& r, const Bucket& bucket) {
    for (const auto& [device, batches] : bucket.logs)
        if (r.cursors[device] != batches.size()) return false;
    auto conn = r.device.conn();
    return note_sync::dirty_ops(conn)->empty();
}

// A user's edit on one device. Conflict copies are only ever deleted here, so a deleted copy must stay deleted.
void edit(Replica& r, std::mt19937& random, int& words, std::set<std::string>& deleted_copies) {
    auto conn = r.device.conn();
    std::vector<NoteOp> notes, copies, tombstones;
    for (auto& row : table(conn)) {
        if (row.op.deleted_at) {
            // Deleted copies are left out of tombstones, so the restore below never revives one.
            if (!row.op.conflict_of) tombstones.push_back(row.op);
        } else {
            (row.op.conflict_of ? copies : notes).push_back(row.op);
        }
    }
    // from must not be empty, as its size is a divisor; each case below checks that first.
    auto pick = [&](const std::vector<NoteOp>& from) -> const NoteOp& { return from[random() % from.size()]; };
    // Now and then two devices write the same text, which settles without a copy.
    auto text = [&] {
        // The counter makes each word new, and the closing x keeps word1x from being the start of
        // word12x, so a search for one does not hit the other.
        return random() % 5 == 0 ? std::string("shared words") : "word" + std::to_string(++words) + "x";
    };
    // Few notes, so that the two devices often edit the same one.
    switch (notes.size() < 4 ? 0 : 1 + random() % 5) {
        // Creation happens while there are fewer than four live notes, and from four on one of the
        // other cases is drawn; deletes bring the count down again.
        case 0: ASSERT_TRUE(repo::create_note(conn, r.device.clock, "", text())); break;
        case 1:
        case 2:
            if (notes.empty()) break;
            if (random() % 4 == 0) {
                const auto& note = pick(notes);
                ASSERT_TRUE(repo::update_note(conn, r.device.clock, note.id, {.pinned = !note.pinned}));
            } else {
                ASSERT_TRUE(repo::update_note(conn, r.device.clock, pick(notes).id, {.body = text()}));
            }
            break;
        case 3:
            if (!notes.empty()) {
                ASSERT_TRUE(repo::delete_note(conn, r.device.clock, pick(notes).id));
            }
            break;
        case 4:
            if (copies.empty()) break;
            {
                const std::string id = pick(copies).id;
                ASSERT_TRUE(repo::delete_note(conn, r.device.clock, id));
                deleted_copies.insert(id);
            }
            break;
        case 5:
            if (!tombstones.empty()) {
                ASSERT_TRUE(repo::restore(conn, r.device.clock, pick(tombstones).id));
            }
            break;
    }
}

std::string replicated(Replica& r) {
    auto conn = r.device.conn();
    auto rows = table(conn);
    // dirty is a device's own mark and seq is not read by table, so what is compared is what sync
    // carries between devices.
    for (auto& row : rows) row.dirty = false;
    return show(rows);
}

}  // namespace

TEST(NoteMerge, TwoDevicesConvergeWithoutLosingEdits) {
    Tally tally;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Bucket bucket;
        // The second device's wall clock runs 7 ms behind the first.
        Replica a("device-a", 1'700'000'000'000), b("device-b", 1'700'000'000'000 - 7);
        Replica* replicas[] = {&a, &b};
        std::set<std::string> deleted_copies;
        int words = 0;
        int turn = 0;
        for (int step = 0; step < 300; ++step) {
            // Each clock moves on by 0 to 2 ms, so edits often fall into the same millisecond and
            // the counter has to order them.
            for (Replica* r : replicas) r->device.wall += random() % 3;
            // A device keeps the turn for a while, so the other one edits offline across several of its passes.
            if (random() % 4 == 0) turn = 1 - turn;
            Replica& r = *replicas[turn];
            if (random() % 10 < 6) {
                // An ASSERT in a helper returns from that helper alone; this wrapper stops the
                // test as well.
                ASSERT_NO_FATAL_FAILURE(edit(r, random, words, deleted_copies));
            } else {
                ASSERT_NO_FATAL_FAILURE(pass(r, bucket, random() % 2 == 0, tally));
            }
        }
        // Without further edits, a merge can still leave a dirty row that the other device must
        // pull, so one round may not be enough. The bound ends the loop should the devices keep
        // answering each other, and the check after it then fails.
        for (int round = 0; round < 10 && !(quiet(a, bucket) && quiet(b, bucket)); ++round)
            for (Replica* r : replicas) ASSERT_NO_FATAL_FAILURE(pass(*r, bucket, false, tally));
        ASSERT_TRUE(quiet(a, bucket) && quiet(b, bucket));
        EXPECT_EQ(replicated(a), replicated(b));

        for (Replica* r : replicas) {
            auto conn = r->device.conn();
            expect_index_consistent(conn, r->name);
            for (const auto& row : table(conn)) {
                if (row.op.deleted_at || row.op.body == "shared words") continue;
                const auto hits = repo::search(conn, row.op.body, 500);
                ASSERT_TRUE(hits);
                const bool found = std::any_of(hits->begin(), hits->end(),
                                               [&](const auto& n) { return n.id == row.op.id; });
                EXPECT_TRUE(found) << r->name << " cannot find " << row.op.body;
            }
            for (const auto& id : deleted_copies) EXPECT_TRUE(row_of(conn, id)->op.deleted_at) << r->name << " " << id;
        }
    }
    // The run met every way a merge can end, and local edits often enough.
    for (Kind kind : {Kind::Inserted, Kind::FastForward, Kind::Unchanged, Kind::Merged, Kind::Conflict})
        EXPECT_GT(tally.outcomes[kind], 0) << static_cast<int>(kind);
    // Guards the loss check in apply_pulled, which would pass idly if few merges met an edit that
    // was not yet pushed.
    EXPECT_GT(tally.dirty_meetings, 20);
}
