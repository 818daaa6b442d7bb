/*
 * Holds TrigramPhrase to the answers of the full-text index. The texts go into an FTS5 table with
 * the trigram tokenizer, then each phrase is run as a MATCH query and also by the matcher over the
 * same texts in memory. Both lists of positions must be equal, byte noise, accents and other
 * scripts included.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "bl_core/trigram_phrase.hpp"
#include "support/temp_dir.hpp"

namespace {

// Name and value pairs that must agree with the tokenize string of the table below, or the two
// sides would fold differently.
const char* const options[] = {"remove_diacritics", "1"};

const std::vector<std::string> texts = {
    "Café au lait",
    "cafe latte",
    "CAFE\tLATTE",
    "ảnh chụp màn hình",
    "localhost:3000 ảnh chụp",
    "a\xCC\x81nh decomposed",  // a, then the accent as its own character
    "aaaab aab",
    "abababc",
    "say \"hi\" NEAR(x) OR y*",
    "bad \xFF byte caf\xC3",
    "Ärger im Büro",
    "नमस्ते दुनिया",
    "",
};

}  // namespace

TEST(TrigramPhrase, AgreesWithTheIndex) {
    support::TempDir dir;
    auto db = bl_core::Db::open(dir / "t.db", {});
    ASSERT_TRUE(db);
    auto conn = *(*db)->conn();
    ASSERT_TRUE(bl_core::exec(conn, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram remove_diacritics 1')"));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto insert = bl_core::Stmt::prepare(conn, "INSERT INTO t (rowid, body) VALUES (?1, ?2)");
        // The rowid is the position in texts, starting at 0, so query results compare directly
        // with vector indexes.
        insert->bind(1, static_cast<std::int64_t>(i)).bind(2, texts[i]);
        ASSERT_TRUE(insert->run());
    }
    const char* phrases[] = {"cafe", "CAFÉ", "é a", "e\tl", "anh chup", "ẢNH CHỤP", "anh", "ánh", "aaab", "abc",
                             "ababc", "say \"hi\"", "NEAR(x) OR", "\xFF by", "büro", "ARGER", "मस्ते", "नमस", "lait",
                             "nothing like this"};
    for (const char* phrase : phrases) {
        std::string quoted = "\"";
        // Inside an FTS5 string a double quote is written twice: say "hi" becomes "say ""hi""".
        // The quoting also keeps NEAR and OR from acting as operators.
        for (const char* c = phrase; *c != '\0'; ++c) quoted += *c == '"' ? std::string("\"\"") : std::string(1, *c);
        quoted += '"';
        auto stmt = bl_core::Stmt::prepare(conn, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid");
        stmt->bind(1, quoted);
        std::vector<std::size_t> indexed;
        while (*stmt->step()) indexed.push_back(static_cast<std::size_t>(stmt->int64(0)));
        auto matcher = bl_core::TrigramPhrase::make(conn, options, phrase);
        ASSERT_TRUE(matcher) << matcher.error().message();
        ASSERT_TRUE(matcher->has_tokens()) << phrase;
        std::vector<std::size_t> walked;
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (matcher->matches(texts[i])) walked.push_back(i);
        EXPECT_EQ(walked, indexed) << phrase;
        // Two empty lists would agree too, so every phrase but the last must find something.
        EXPECT_FALSE(indexed.empty() && std::string(phrase) != "nothing like this") << phrase;
    }
}

TEST(TrigramPhrase, TooShortPhraseHasNoTokens) {
    support::TempDir dir;
    auto db = bl_core::Db::open(dir / "t.db", {});
    auto conn = *(*db)->conn();
    // The second phrase is e, a combining accent and x. The accent folds away, which leaves two
    // characters, one short of a trigram.
    for (const char* phrase : {"ab", "e\xCC\x81x"}) {
        auto matcher = bl_core::TrigramPhrase::make(conn, options, phrase);
        ASSERT_TRUE(matcher);
        EXPECT_FALSE(matcher->has_tokens()) << phrase;
        // The text contains both phrases, yet without tokens nothing matches.
        EXPECT_FALSE(matcher->matches("ab e\xCC\x81x")) << phrase;
    }
}
