// Full-text search over 100,000 notes of about 1 KB each: one word, two words and a prefix, each reported as the
// median and 99th percentile of single queries (limit 500, as the notes commands ask). Each class also runs FTS5's
// own ranking of the same query alone (Ranking_*), the floor the store's search is held against, and that ranking
// with the kept notes read (RankingRows_*), the floor of a reply that carries the notes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bl_core/sql.hpp"
#include "bl_notes/fts.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "search_timing.hpp"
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

struct Corpus {
    support::TempDir dir;
    bl_notes::NotesModule module;
    std::unique_ptr<bl_core::Db> db;
    std::vector<std::string> words;

    Corpus() {
        const bl_core::Module* modules[] = {&module};
        db = std::move(*bl_core::Db::open(dir / "bench.db", modules));
        std::mt19937 random(42);
        words = vocabulary(random);
        std::discrete_distribution<int> zipf = [&] {
            std::vector<double> weights;
            for (std::size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
            return std::discrete_distribution<int>(weights.begin(), weights.end());
        }();
        bl_core::hlc::Clock clock("bench");
        auto conn = std::move(*db->conn());
        auto tx = std::move(*bl_core::Tx::begin(conn));
        for (int n = 0; n < 100000; ++n) {
            std::string title = words[zipf(random)] + " " + words[zipf(random)];
            std::string body;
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
    auto stmt = bl_core::Stmt::prepare(
        conn, "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY bm25(notes_fts, 3.0, 1.0) LIMIT 500");
    if (!stmt) return std::unexpected(stmt.error().message());
    stmt->bind(1, *bl_notes::fts::prefix_query(query));
    return count_rows(*stmt);
}

// The same ranking, then the columns of a note read for each row it keeps: what a reply of notes carries at least.
support::Outcome<std::size_t> ranking_and_rows(bl_core::Conn& conn, const std::string& query) {
    auto stmt = bl_core::Stmt::prepare(
        conn, "SELECT n.id, n.title, n.body, n.pinned, n.created_at, n.updated_at, n.conflict_of FROM "
              "(SELECT rowid AS seq, bm25(notes_fts, 3.0, 1.0) AS rank FROM notes_fts WHERE notes_fts MATCH ?1 "
              " ORDER BY rank LIMIT 500) r JOIN notes n ON n.seq = r.seq ORDER BY r.rank");
    if (!stmt) return std::unexpected(stmt.error().message());
    stmt->bind(1, *bl_notes::fts::prefix_query(query));
    std::size_t rows = 0;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().message());
        if (!*row) return rows;
        benchmark::DoNotOptimize(stmt->text(2));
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

template <Search search, std::vector<std::string> (*Queries)()>
void bench(benchmark::State& state) {
    time_searches(state, *corpus().db, Queries(), search);
}
BENCHMARK(bench<store, common_word>)->Name("Search_CommonWord")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<ranking_alone, common_word>)->Name("Ranking_CommonWord")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<ranking_and_rows, common_word>)->Name("RankingRows_CommonWord")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<store, one_word>)->Name("Search_OneWord")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<ranking_alone, one_word>)->Name("Ranking_OneWord")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<ranking_and_rows, one_word>)->Name("RankingRows_OneWord")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<store, two_words>)->Name("Search_TwoWords")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<ranking_alone, two_words>)->Name("Ranking_TwoWords")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<ranking_and_rows, two_words>)->Name("RankingRows_TwoWords")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<store, prefix>)->Name("Search_Prefix")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<ranking_alone, prefix>)->Name("Ranking_Prefix")->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(bench<ranking_and_rows, prefix>)->Name("RankingRows_Prefix")->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
