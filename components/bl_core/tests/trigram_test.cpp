/*
 * Checks the bl_trigram tokenizer through FTS5 tables, judging its folding by the rows a query
 * finds. Each test opens its own database, creates a table t with the options under test and,
 * where that succeeds, compares the rowids that matches() returns. No test registers the
 * tokenizer: a connection taken from Db already knows it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs the query against table t, which must exist, and answers the rowids in ascending order so
// that they compare with a fixed list.
std::vector<std::int64_t> matches(bl_core::Conn& conn, const char* query) {
    auto stmt = bl_core::Stmt::prepare(conn, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt) << stmt.error().message();
    stmt->bind(1, query);
    std::vector<std::int64_t> ids;
    while (true) {
        auto row = stmt->step();
        EXPECT_TRUE(row) << row.error().message();
        // EXPECT_TRUE does not leave the function, so a failed step must end the loop here, just
        // as the end of the rows does.
        if (!row || !*row) break;
        ids.push_back(stmt->int64(0));
    }
    return ids;
}

}  // namespace

TEST(TrigramTokenizer, FoldsCaseAndLatinDiacritics) {
    support::TempDir dir;
    auto db = bl_core::Db::open(dir / "t.db", {});
    ASSERT_TRUE(db);
    auto conn = *(*db)->conn();
    ASSERT_TRUE(bl_core::exec(conn,
                              "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='bl_trigram remove_diacritics 1');"
                              "INSERT INTO t (rowid, body) VALUES (1, 'một ảnh đẹp'), (2, 'Ärger im Büro'),"
                              " (3, 'plain words'), (4, 'hiÅ decomposed: a' || char(0x0301) || 'nh'),"
                              " (5, 'йод composed'), (6, 'decomposed и' || char(0x0306) || 'од');"));
    struct Case {
        const char* query;
        std::vector<std::int64_t> rows;
    };
    // "anh" finds row 1 through a composed letter and row 4 through a plus a combining accent, so
    // both forms fold to the same trigram.
    const Case cases[] = {
        {"anh", {1, 4}},
        {"ẢNH", {1, 4}},
        {"arger", {2}},
        {"büro", {2}},
        {"BURO", {2}},
        {"words", {3}},
        {"nothing", {}},
        // Cyrillic keeps its marks, in either form: й is not и.
        {"йод", {5, 6}},
        {"ЙОД", {5, 6}},
        {"и\u0306од", {5, 6}},
        {"иод", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(conn, c.query), c.rows) << c.query;
}

TEST(TrigramTokenizer, CaseSensitiveOptionKeepsCase) {
    support::TempDir dir;
    auto db = bl_core::Db::open(dir / "t.db", {});
    auto conn = *(*db)->conn();
    ASSERT_TRUE(bl_core::exec(conn,
                              "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='bl_trigram case_sensitive 1');"
                              "INSERT INTO t (rowid, body) VALUES (1, 'Hello');"));
    // Three characters make exactly one trigram, the shortest query that can match.
    EXPECT_EQ(matches(conn, "Hel"), std::vector<std::int64_t>{1});
    EXPECT_TRUE(matches(conn, "hel").empty());
}

TEST(TrigramTokenizer, KeepsMarksOfOtherScripts) {
    support::TempDir dir;
    auto db = bl_core::Db::open(dir / "t.db", {});
    auto conn = *(*db)->conn();
    ASSERT_TRUE(bl_core::exec(conn,
                              "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='bl_trigram remove_diacritics 1');"
                              "INSERT INTO t (rowid, body) VALUES (1, 'हिन्दी भाषा'), (2, 'हिनदी');"));
    // Row 2 is the same word without the virama. If that mark were dropped, both rows would match.
    EXPECT_EQ(matches(conn, "हिन्दी"), std::vector<std::int64_t>{1});
}

TEST(TrigramTokenizer, UnknownOptionFailsTheTable) {
    support::TempDir dir;
    auto db = bl_core::Db::open(dir / "t.db", {});
    auto conn = *(*db)->conn();
    // A bad option already fails the creation of the table, not just a later insert or query.
    EXPECT_FALSE(bl_core::exec(conn, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='bl_trigram bogus 1')"));
}
