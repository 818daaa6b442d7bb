// Full-text search over 100,000 notes of about 1 KB each: a common word, one word, two words, a prefix, a Chinese
// word inside a sentence and an identifier inside a -D flag, single queries of limit 500 as the notes commands
// ask, on the reading connection that answers them. Every tenth note carries a Chinese sentence and every tenth a
// compiler flag. Each kind runs three contenders in turn on the same query every round: the store's search,
// FTS5's own ranking of that query with the rows a reply carries read for what it keeps (rows), and the ranking
// alone (ranking), the floor the search is held against. Both floors run kept statements as the store does, so
// no contender pays for compiling its text. The counters are medians in ms, ratio = search / ranking and
// rows_ratio = search / rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glib.h>

#include "bl_core/sql.hpp"
#include "bl_notes/fts.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "search_timing.hpp"
#include "side_by_side.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace {

// Pronounceable words of two to four syllables, drawn with a skewed frequency like natural text.
std::vector<std::string> vocabulary(std::mt19937& random) {
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba", "do", "fu", "ga", "he",
                               "ji", "po", "qu", "ri", "su", "ta", "wi", "xo", "ye", "an", "el", "is", "on", "ur"};
    std::vector<std::string> words;
    for (int i = 0; i < 20000; ++i) {
        std::string w;
        const int n = 2 + static_cast<int>(random() % 3);
        for (int k = 0; k < n; ++k) w += syllables[random() % std::size(syllables)];
        words.push_back(w);
    }
    return words;
}

// Chinese words of two characters, of the 3,000 commonest code points of the CJK block.
std::vector<std::string> cjk_vocabulary(std::mt19937& random) {
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        std::string w;
        for (int k = 0; k < 2; ++k) {
            char buf[6];
            w.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(0x4E00 + random() % 3000, buf)));
        }
        words.push_back(w);
    }
    return words;
}

// NAME_PART identifiers made of the vocabulary's words, as a build passes them in -D flags.
std::vector<std::string> identifiers(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < 2000; ++i) {
        std::string id = words[100 + i] + "_" + words[7000 + i];
        std::transform(id.begin(), id.end(), id.begin(), [](char c) { return static_cast<char>(g_ascii_toupper(c)); });
        out.push_back(id);
    }
    return out;
}

std::discrete_distribution<int> zipf_over(std::size_t n) {
    std::vector<double> weights;
    for (std::size_t i = 0; i < n; ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    return std::discrete_distribution<int>(weights.begin(), weights.end());
}

struct Corpus {
    support::TempDir dir;
    bl_notes::NotesModule module;
    std::unique_ptr<bl_core::Db> db;
    std::vector<std::string> words, cjk, flags;

    Corpus() {
        const bl_core::Module* modules[] = {&module};
        db = std::move(*bl_core::Db::open(dir / "bench.db", modules));
        std::mt19937 random(42);
        words = vocabulary(random);
        cjk = cjk_vocabulary(random);
        flags = identifiers(words);
        std::discrete_distribution<int> zipf = zipf_over(words.size());
        std::discrete_distribution<int> cjk_zipf = zipf_over(cjk.size()), flag_zipf = zipf_over(flags.size());
        bl_core::hlc::Clock clock("bench");
        auto conn = std::move(*db->conn());
        auto tx = std::move(*bl_core::Tx::begin(conn));
        for (int n = 0; n < 100000; ++n) {
            std::string title = words[zipf(random)] + " " + words[zipf(random)];
            std::string body;
            if (n % 10 == 3) {
                for (int k = 0; k < 12; ++k) body += cjk[static_cast<std::size_t>(cjk_zipf(random))];
                body += "。\n";
            }
            if (n % 10 == 7) body += "cmake -D" + flags[static_cast<std::size_t>(flag_zipf(random))] + "=ON\n";
            while (body.size() < 1000) body += words[zipf(random)] + (random() % 12 == 0 ? ".\n" : " ");
            if (!bl_notes::repo::create_note(conn, clock, title, body)) std::abort();
        }
        if (!tx.commit()) std::abort();
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

support::Outcome<std::size_t> store(bl_core::Conn& conn, const std::string& query) {
    auto notes = bl_notes::repo::search(conn, query, 500);
    if (!notes) return std::unexpected(notes.error().message());
    return notes->size();
}

// FTS5 ranking the matches of the same query, with nothing read from the notes table.
support::Outcome<std::size_t> ranking_alone(bl_core::Conn& conn, const std::string& query) {
    auto stmt = bl_core::Stmt::cached(
        conn, "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY bm25(notes_fts, 3.0, 1.0) LIMIT 500");
    if (!stmt) return std::unexpected(stmt.error().message());
    stmt->bind(1, *bl_notes::fts::prefix_query(query));
    return count_rows(*stmt);
}

// The same ranking, then the columns of a row of the list read for each note it keeps, its body cut as a row
// carries it: what a reply of rows costs at least.
support::Outcome<std::size_t> ranking_and_rows(bl_core::Conn& conn, const std::string& query) {
    auto stmt = bl_core::Stmt::cached(
        conn,
        "SELECT n.id, n.title, n.body, n.pinned, n.created_at, n.updated_at, n.conflict_of FROM "
        "(SELECT rowid AS seq, bm25(notes_fts, 3.0, 1.0) AS rank FROM notes_fts WHERE notes_fts MATCH ?1 "
        " ORDER BY rank LIMIT 500) r JOIN notes n ON n.seq = r.seq ORDER BY r.rank");
    if (!stmt) return std::unexpected(stmt.error().message());
    stmt->bind(1, *bl_notes::fts::prefix_query(query));
    std::size_t rows = 0;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().message());
        if (!*row) return rows;
        benchmark::DoNotOptimize(stmt->text(0));
        benchmark::DoNotOptimize(stmt->text(1));
        benchmark::DoNotOptimize(bl_notes::body_start(stmt->text_view(2)));
        ++rows;
    }
}

// Query words by how often they occur: a "common" word is in about a quarter of the notes (every one of those
// is ranked before the best 500 are returned), a "typical" one in a few hundred.
std::vector<std::string> pick(std::initializer_list<int> ranks) {
    std::vector<std::string> out;
    for (int r : ranks) out.push_back(corpus().words[static_cast<std::size_t>(r)]);
    return out;
}
std::vector<std::string> common_word() { return pick({40, 50, 60, 70}); }
std::vector<std::string> one_word() { return pick({2000, 2500, 3000, 4000, 5000}); }
std::vector<std::string> two_words() {
    std::vector<std::string> out;
    const auto typical = one_word(), common = common_word();
    for (std::size_t i = 0; i < common.size(); ++i) out.push_back(typical[i] + " " + common[i]);
    return out;
}
// The first three syllables of typical words: each prefix also covers the longer words that begin with it.
std::vector<std::string> prefix() {
    std::vector<std::string> out;
    for (const auto& w : one_word()) out.push_back(w.substr(0, std::min<std::size_t>(w.size(), 6)));
    return out;
}

// Chinese words and identifiers of a few hundred notes each.
std::vector<std::string> cjk_word() {
    std::vector<std::string> out;
    for (std::size_t r : {20, 30, 40, 60}) out.push_back(corpus().cjk[r]);
    return out;
}
std::vector<std::string> identifier() {
    std::vector<std::string> out;
    for (std::size_t r : {3, 5, 8, 12}) out.push_back(corpus().flags[r]);
    return out;
}

// The contenders share the reading connection's page cache, so whoever runs a query first meets its pages cold:
// the order turns every other round, and the search and the ranking alone each come first as often (rows, between
// them, always finds the pages warm).
template <std::vector<std::string> (*Queries)()>
void compare(benchmark::State& state) {
    const auto queries = Queries();
    std::vector<Contender> contenders;
    for (const auto& [name, search] :
         {std::pair{"search", &store}, std::pair{"rows", &ranking_and_rows}, std::pair{"ranking", &ranking_alone}}) {
        auto next = std::make_shared<std::size_t>(0);
        contenders.push_back({name, nullptr, [search, next, &queries]() -> std::optional<std::string> {
                                  auto conn = corpus().db->read();
                                  if (!conn) return conn.error().message();
                                  auto found = search(*conn, queries[(*next)++ % queries.size()]);
                                  if (!found) return found.error();
                                  return std::nullopt;
                              }});
    }
    side_by_side(state, 300, contenders, Turns::Alternate);
    state.counters["rows_ratio"] = state.counters["search_ms"] / state.counters["rows_ms"];
}
BENCHMARK(compare<common_word>)->Name("CommonWord")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(compare<one_word>)->Name("OneWord")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(compare<two_words>)->Name("TwoWords")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(compare<prefix>)->Name("Prefix")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(compare<cjk_word>)->Name("CjkWord")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(compare<identifier>)->Name("Identifier")->Unit(benchmark::kMillisecond)->Iterations(1);

std::int64_t index_bytes(bl_core::Conn& conn, const std::string& table) {
    auto stmt = bl_core::Stmt::prepare(conn, "SELECT sum(length(block)) FROM " + table + "_data");
    if (!stmt || !*stmt->step()) std::abort();
    return stmt->int64(0);
}

// The index's size against one of the same notes made by unicode61 alone, as the index was before its own
// tokenizer, and the time of the rebuild that the move to it costs a start.
void IndexSize(benchmark::State& state) {
    auto conn = std::move(*corpus().db->conn());
    double rebuild_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!bl_core::exec(conn, "INSERT INTO notes_fts (notes_fts) VALUES ('rebuild')")) std::abort();
        rebuild_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    if (!bl_core::exec(conn,
                       "CREATE VIRTUAL TABLE IF NOT EXISTS words_fts USING fts5(title, body, content = 'notes', "
                       "content_rowid = 'seq', tokenize = 'unicode61 remove_diacritics 2');"
                       "INSERT INTO words_fts (words_fts) VALUES ('rebuild')"))
        std::abort();
    const auto ours = index_bytes(conn, "notes_fts"), plain = index_bytes(conn, "words_fts");
    state.counters["index_mib"] = static_cast<double>(ours) / (1 << 20);
    state.counters["unicode61_mib"] = static_cast<double>(plain) / (1 << 20);
    state.counters["ratio"] = static_cast<double>(ours) / static_cast<double>(plain);
    state.counters["rebuild_ms"] = rebuild_ms;
}
BENCHMARK(IndexSize)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
