/*
 * Holds the store's search against a plain scan of a shared set of notes, and checks the order of
 * the leading hits. CorpusStore writes each corpus note through the repo; scanned works out from
 * the same corpus, without the database, which titles a query should find. The upgrade test fills
 * a file under the first three schema steps, reopens it with the full module and expects a search
 * that found nothing before to succeed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/search_corpus.hpp"

namespace repo = bl_notes::repo;
using support::testing::search_corpus;

namespace {

struct CorpusStore {
    support::TempDir dir;
    bl_notes::NotesModule module;
    std::unique_ptr<bl_core::Db> db;
    bl_core::hlc::Clock clock{"device-a", [] { return std::uint64_t{1'700'000'000'000}; }};

    CorpusStore() {
        const bl_core::Module* modules[] = {&module};
        db = std::move(*bl_core::Db::open(dir / "brimlatch.db", modules));
        auto c = conn();
        for (const auto& note : search_corpus()) EXPECT_TRUE(repo::create_note(c, clock, note.title, note.body));
    }
    bl_core::Conn conn() { return std::move(*db->conn()); }
};

std::vector<std::string> titles(const bl_notes::Result<std::vector<bl_notes::NoteRow>>& notes) {
    if (!notes) return {"error: " + notes.error().message()};
    std::vector<std::string> out;
    for (const auto& n : *notes) out.push_back(n.title);
    return out;
}

// What a reader expects: the notes holding every word typed, each where a word or a part of one starts; quotation
// marks typed around words are no part of them.
std::vector<std::string> scanned(std::string_view query) {
    std::vector<std::string> pieces;
    std::string piece;
    // The added space closes the last piece. A quotation mark is dropped without ending a piece,
    // so "foo bar" typed in quotes gives foo and bar. A query with no piece expects the whole
    // corpus, since all_of holds for an empty list.
    for (char c : std::string(query) + " ") {
        if (c == '"') continue;
        if (c == ' ') {
            if (!piece.empty()) pieces.push_back(support::testing::plain_fold(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    std::vector<std::string> out;
    for (const auto& note : search_corpus()) {
        const std::string text = support::testing::plain_fold(std::string(note.title) + "\n" + note.body);
        if (std::all_of(pieces.begin(), pieces.end(),
                        [&](const std::string& p) { return support::testing::holds_word_start(text, p); }))
            out.push_back(note.title);
    }
    return out;
}

}  // namespace

TEST(NotesSearchCorpus, FindsWhatAPlainScanFinds) {
    CorpusStore s;
    auto c = s.conn();
    const auto queries = support::testing::search_corpus_queries();
    EXPECT_GE(queries.size(), 200u);
    for (const auto& q : queries) {
        auto found = titles(repo::search(c, q, 500));
        // scanned lists titles in corpus order and search by rank; sorting both leaves only the
        // question of which notes were found.
        std::sort(found.begin(), found.end());
        auto expect = scanned(q);
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(found, expect) << q;
    }
}

TEST(NotesSearchCorpus, TitleHitsComeFirst) {
    CorpusStore s;
    auto c = s.conn();
    using V = std::vector<std::string>;
    struct Case {
        const char* query;
        V first;
    };
    const Case cases[] = {
        {"会議", {"会議", "予約"}}, {"C#", {"Languages"}}, {"予約", {"予約"}}, {"CMAKE_BUILD_TYPE", {"Build notes"}},
        {"ελληνικα", {"Ελληνικά"}},
    };
    for (const auto& q : cases) {
        auto found = titles(repo::search(c, q.query, 500));
        // Cuts to the expected length but never pads, so a search with too few hits stays short
        // and fails the comparison.
        found.resize(std::min(found.size(), q.first.size()));
        EXPECT_EQ(found, q.first) << q.query;
    }
}

namespace {

// The schema steps before the index had its own tokenizer, as a database of the earlier version has them.
struct BeforeOwnTokenizer final : bl_core::Module {
    std::string_view id() const override { return "notes"; }
    std::span<const bl_core::Migration> migrations() const override {
        // The own tokenizer comes in after the third step, so this count must stay at 3 when more
        // steps are added.
        return bl_notes::NotesModule().migrations().first(3);
    }
};

}  // namespace

TEST(NotesSearchCorpus, UpgradeIndexesExistingNotesAnew) {
    support::TempDir dir;
    bl_core::hlc::Clock clock{"device-a", [] { return std::uint64_t{1'700'000'000'000}; }};
    {
        BeforeOwnTokenizer before;
        const bl_core::Module* modules[] = {&before};
        auto db = std::move(*bl_core::Db::open(dir / "old.db", modules));
        auto c = std::move(*db->conn());
        ASSERT_TRUE(repo::create_note(c, clock, "会議", "日本語メモ:東京オフィスの会議は木曜日です。"));
        ASSERT_TRUE(repo::create_note(c, clock, "flags", "-DCMAKE_BUILD_TYPE=Release"));
        // The word stands inside an unspaced Japanese sentence, where the earlier index does not
        // find it. Without this check, the same search passing after the upgrade would prove
        // nothing.
        ASSERT_TRUE(repo::search(c, "オフィス", 10)->empty());
    }
    bl_notes::NotesModule module;
    const bl_core::Module* modules[] = {&module};
    auto db = std::move(*bl_core::Db::open(dir / "old.db", modules));
    auto c = std::move(*db->conn());
    EXPECT_EQ(titles(repo::search(c, "オフィス", 10)), std::vector<std::string>{"会議"});
    EXPECT_EQ(titles(repo::search(c, "CMAKE_BUILD_TYPE", 10)), std::vector<std::string>{"flags"});
    // Shows that new notes are indexed the new way as well: 会議 matches inside this body, and ranks
    // behind the note that has it as title.
    ASSERT_TRUE(repo::create_note(c, clock, "after", "東京都の会議室を予約する"));
    EXPECT_EQ(titles(repo::search(c, "会議", 10)), (std::vector<std::string>{"会議", "after"}));
}
