#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "bl_clipboard/service.hpp"
#include "bl_clipboard/store.hpp"
#include "fixture.hpp"
#include "support/testing/search_corpus.hpp"

using namespace bl_clipboard;
using bl_clipboard::testing::Store;

namespace {

std::vector<std::int64_t> ids(const Result<std::vector<ClipEntry>>& r) {
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::int64_t> out;
    if (r)
        for (const auto& e : *r) out.push_back(e.id);
    return out;
}

// A small history: ids follow the capture order, so the newest has the highest id.
struct History : Store {
    History() {
        const std::vector<std::string> texts = {
            "Café au lait",              // 1
            "cafe latte",                // 2
            "ảnh chụp màn hình",         // 3
            "curl localhost:8000/pods",  // 4
            "100% done_now",             // 5
            "say \"hi\" NEAR(x) OR y*",  // 6
            "1000 apples",               // 7
        };
        auto c = conn();
        std::int64_t now = 1'000;
        for (const auto& t : texts)
            EXPECT_TRUE(ingest_capture(c, blobs, TextCapture{t}, std::nullopt, now += 10'000, service_limits));
        EXPECT_TRUE(
            ingest_capture(c, blobs, FilesCapture{{"/srv/pods.yaml"}}, std::nullopt, now += 10'000, service_limits));
    }
};

}  // namespace

TEST(ClipSearch, FindsAccentedAndCaseFoldedForms) {
    History h;
    auto conn = h.conn();
    struct Case {
        const char* query;
        std::vector<std::int64_t> expect;
    };
    const Case cases[] = {
        {"cafe", {2, 1}},
        {"CAFÉ", {2, 1}},
        {"anh chup", {3}},
        {"ẢNH", {3}},
        {"8000", {4}},
        {"pods", {8, 4}},
        {"lait cafe", {}},
        {"say \"hi\"", {6}},
        {"NEAR(x) OR y*", {6}},
        // An unclosed quote, and quotes around an OR, are text to find.
        {"say \"hi", {6}},
        {"hi\" OR \"apples", {}},
        {"hi\" NEAR(x) OR", {6}},
        {"\"", {6}},
        {"%", {5}},
        {"_", {5}},
        {"0%", {5}},
        {" é ", {1}},
        {"   ", {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(search(conn, c.query, std::nullopt, 50)), c.expect) << c.query;
}

TEST(ClipSearch, KindFilterLimitAndPinnedFirst) {
    History h;
    auto conn = h.conn();
    EXPECT_EQ(ids(search(conn, "pods", "files", 50)), (std::vector<std::int64_t>{8}));
    EXPECT_EQ(ids(search(conn, "pods", "image", 50)), std::vector<std::int64_t>{});
    ASSERT_TRUE(set_pinned(conn, 1, true));
    EXPECT_EQ(ids(search(conn, "caf", std::nullopt, 50)), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ids(search(conn, "caf", std::nullopt, 1)), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(ids(search(conn, " \t", "text", 3)), ids(list(conn, "text", 3)));
}

TEST(ClipSearch, ShortQueriesScanOnlyTheNewest500) {
    Store s;
    s.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO clip_entries (id, content, content_hash, first_copied_at, last_copied_at) "
        "SELECT i, CASE WHEN i IN (1, 150, 600) THEN 'Qz ' || i ELSE 'plain ' || i END, randomblob(32), i, i FROM n");
    auto conn = s.conn();
    EXPECT_EQ(ids(search(conn, "q", std::nullopt, 50)), (std::vector<std::int64_t>{600, 150}));
    EXPECT_EQ(ids(search(conn, "qz 1", std::nullopt, 50)), (std::vector<std::int64_t>{150, 1}));
}

namespace {

// The plain forms of the two searches: every match looked up and sorted, and the short scan over the 500 rows with
// the newest copy times. The store's own queries must give the same rows in the same order.
std::vector<std::int64_t> plain_search(bl_core::Conn& c, const std::string& pattern, bool trigram,
                                       std::optional<std::string_view> kind, std::int64_t limit) {
    auto stmt = bl_core::Stmt::prepare(
        c, trigram ? "SELECT id FROM clip_entries WHERE id IN (SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?1) "
                     "AND (?2 IS NULL OR kind = ?2) ORDER BY pinned DESC, last_copied_at DESC LIMIT ?3"
                   : "SELECT id FROM (SELECT * FROM clip_entries ORDER BY last_copied_at DESC LIMIT 500) "
                     "WHERE content LIKE ?1 ESCAPE '\\' AND (?2 IS NULL OR kind = ?2) "
                     "ORDER BY pinned DESC, last_copied_at DESC LIMIT ?3");
    EXPECT_TRUE(stmt) << stmt.error().message();
    stmt->bind(1, pattern).bind(2, kind).bind(3, limit);
    std::vector<std::int64_t> out;
    while (*stmt->step()) out.push_back(stmt->int64(0));
    return out;
}

}  // namespace

TEST(ClipSearch, SameRowsAsEveryMatchSorted) {
    // 3,000 entries whose copy times are shuffled against their ids (as re-copies leave them), pinned ones among
    // them with values an import may keep (1, 2, -1), and two kinds. "pods" matches 2,000 of them and "rare" 30.
    Store s;
    s.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO clip_entries (content, content_hash, kind, pinned, first_copied_at, last_copied_at) "
        "SELECT CASE WHEN i % 3 = 0 THEN 'rare word ' || i WHEN i % 100 = 1 THEN 'rare pods ' || i "
        "            ELSE 'kubectl get pods k' || i END, randomblob(32), CASE WHEN i % 4 = 1 THEN 'files' ELSE 'text' END, "
        "       CASE i % 97 WHEN 0 THEN 1 WHEN 1 THEN 2 WHEN 2 THEN -1 ELSE 0 END, i, (i * 7919) % 3001 FROM n");
    auto c = s.conn();
    struct Case {
        const char* query;
        std::string pattern;
        bool trigram;
    };
    const Case cases[] = {
        {"pods", "\"pods\"", true}, {"rare", "\"rare\"", true}, {"rare pods", "\"rare pods\"", true},
        {"k", "%k%", false},        {"9", "%9%", false},
    };
    for (const auto& q : cases) {
        for (std::optional<std::string_view> kind :
             {std::optional<std::string_view>{}, std::optional<std::string_view>{"files"}}) {
            for (std::int64_t limit : {50, 500}) {
                const auto expect = plain_search(c, q.pattern, q.trigram, kind, limit);
                EXPECT_FALSE(expect.empty());
                EXPECT_EQ(ids(search(c, q.query, kind, static_cast<std::uint32_t>(limit))), expect)
                    << q.query << " kind " << kind.value_or("any") << " limit " << limit;
            }
        }
    }
}

TEST(ClipSearch, WalkedNewestAgreeWithTheIndexOnFoldingAndTies) {
    // 3,600 entries in case and accent variants, ASCII and not, with copy times tied in threes (the tie goes to
    // the older id), pinned values an import may keep and two kinds. Dense queries end while the recency index is
    // walked, sparse ones once their last matches are sorted; both must give the plain search's rows in its order.
    Store s;
    s.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3600) "
        "INSERT INTO clip_entries (content, content_hash, kind, pinned, first_copied_at, last_copied_at) "
        "SELECT CASE i % 6 WHEN 0 THEN 'Café au lait ' || i WHEN 1 THEN 'CAFE LATTE ' || i "
        "                  WHEN 2 THEN 'ảnh chụp ' || i WHEN 3 THEN 'anh chup cafe' || char(0x0301) || ' ' || i "
        "                  WHEN 4 THEN 'kubectl get pods ' || i ELSE 'bad ' || char(0xFFFD) || ' cafe ' || i END, "
        "       randomblob(32), CASE WHEN i % 5 = 1 THEN 'files' ELSE 'text' END, "
        "       CASE i % 89 WHEN 0 THEN 1 WHEN 1 THEN 2 WHEN 2 THEN -1 ELSE 0 END, i, ((i * 7919) % 3601) / 3 FROM n");
    auto c = s.conn();
    const char* queries[] = {"cafe", "CAFÉ", "café au", "ANH CHUP", "ảnh",
                             "pods", "e l",  "lait 12", "chụp 7",   "\xEF\xBF\xBD caf"};
    for (const char* query : queries) {
        const std::string pattern = fmt::format("\"{}\"", query);
        for (std::optional<std::string_view> kind :
             {std::optional<std::string_view>{}, std::optional<std::string_view>{"files"}}) {
            for (std::int64_t limit : {1, 7, 50, 500}) {
                const auto expect = plain_search(c, pattern, true, kind, limit);
                EXPECT_FALSE(expect.empty()) << query;
                EXPECT_EQ(ids(search(c, query, kind, static_cast<std::uint32_t>(limit))), expect)
                    << query << " kind " << kind.value_or("any") << " limit " << limit;
            }
        }
    }
}

TEST(ClipSearch, ReCopiedOldEntriesTakeTheirNewPlace) {
    // Copy times follow the ids, as in a history without re-copies, except for every 150th entry, copied again
    // lately; a few rows share a copy time. The matches read in descending id must still come out by copy time, and
    // so must a sparse phrase's ("150", thinly spread but for one run) when all of them are read and sorted.
    Store s;
    s.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO clip_entries (content, content_hash, kind, pinned, first_copied_at, last_copied_at) "
        "SELECT CASE WHEN i % 3 = 0 THEN 'kubectl get pods ' || i ELSE 'git log -n ' || i END, randomblob(32), "
        "       CASE WHEN i % 29 = 1 THEN 'files' ELSE 'text' END, i % 500 = 0, i, "
        "       CASE WHEN i % 150 = 0 THEN 10000 + i WHEN i % 100 = 1 THEN i - 1 ELSE i END FROM n");
    auto c = s.conn();
    for (const char* query : {"pods", "git log", "pods 15", "-n 1", "150"}) {
        const std::string pattern = fmt::format("\"{}\"", query);
        for (std::optional<std::string_view> kind :
             {std::optional<std::string_view>{}, std::optional<std::string_view>{"files"}}) {
            for (std::int64_t limit : {3, 40, 200}) {
                const auto expect = plain_search(c, pattern, true, kind, limit);
                EXPECT_FALSE(expect.empty()) << query;
                EXPECT_EQ(ids(search(c, query, kind, static_cast<std::uint32_t>(limit))), expect)
                    << query << " kind " << kind.value_or("any") << " limit " << limit;
            }
        }
    }
}

TEST(ClipSearch, FindsWhatAPlainScanFindsInEveryScript) {
    // Each corpus note as one entry, title and body; a query of three characters or more is found wherever its
    // folded text stands in the folded entry, a shorter one wherever it stands as typed (ASCII case aside).
    Store s;
    auto c = s.conn();
    std::vector<std::string> texts;
    std::int64_t now = 1'000;
    for (const auto& note : support::testing::search_corpus()) {
        texts.push_back(std::string(note.title) + "\n" + note.body);
        ASSERT_TRUE(ingest_capture(c, s.blobs, TextCapture{texts.back()}, std::nullopt, now += 1'000, service_limits));
    }
    auto ascii_lower = [](std::string t) {
        for (char& ch : t) ch = static_cast<char>(g_ascii_tolower(ch));
        return t;
    };
    for (const auto& q : support::testing::search_corpus_queries()) {
        const bool short_query = g_utf8_strlen(q.c_str(), -1) <= 2;
        const std::string folded = short_query ? ascii_lower(q) : support::testing::plain_fold(q);
        std::vector<std::int64_t> expect;
        for (std::size_t i = texts.size(); i-- > 0;) {
            const std::string text = short_query ? ascii_lower(texts[i]) : support::testing::plain_fold(texts[i]);
            if (text.find(folded) != std::string::npos) expect.push_back(static_cast<std::int64_t>(i + 1));
        }
        EXPECT_EQ(ids(search(c, q, std::nullopt, 50)), expect) << q;
    }
}

namespace {

// The schema steps before the index had a tokenizer name of its own.
struct BeforeOwnName final : bl_core::Module {
    std::string_view id() const override { return "clipboard"; }
    std::span<const bl_core::Migration> migrations() const override { return ClipboardModule().migrations().first(2); }
};

}  // namespace

TEST(ClipSearch, UpgradeIndexesExistingEntriesUnderItsOwnName) {
    support::TempDir dir;
    {
        BeforeOwnName before;
        const bl_core::Module* modules[] = {&before};
        auto db = std::move(*bl_core::Db::open(dir / "old.db", modules));
        auto c = std::move(*db->conn());
        // Written as the schema of then holds it: today's store writes columns that came later.
        ASSERT_TRUE(bl_core::exec(c,
                                  "INSERT INTO clip_entries (content, content_hash, first_copied_at, last_copied_at)"
                                  " VALUES ('Die Straße, ＦＵＬＬ', x'01', 1000, 1000)"));
    }
    auto db = bl_clipboard::testing::open_db(dir / "old.db");
    auto c = *db->conn();
    auto sql = bl_core::Stmt::prepare(c, "SELECT sql FROM sqlite_master WHERE name = 'clip_fts'");
    ASSERT_TRUE(sql && *sql->step());
    EXPECT_NE(sql->text(0).find("'bl_trigram remove_diacritics 1'"), std::string::npos) << sql->text(0);
    EXPECT_EQ(ids(search(c, "strasse", std::nullopt, 10)), std::vector<std::int64_t>{1});
    EXPECT_EQ(ids(search(c, "full", std::nullopt, 10)), std::vector<std::int64_t>{1});
}
