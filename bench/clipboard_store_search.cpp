// Searching a history of 100,000 entries: trigram queries and the short-query scan, with the median and the 99th
// percentile of single searches reported as counters. Beside each, Newest_* reads the same matches newest first in
// index order and stops at the limit (the trigram index's order for the trigram queries; for the short ones, the
// 500 first rows of the clip_recent index): the floor the store's search is held against. Beside/* runs the two in
// turn, round by round, so a loaded machine weighs on both alike, and gives their medians' ratio.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <glib.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clip_texts.hpp"
#include "search_timing.hpp"
#include "side_by_side.hpp"
#include "bl_clipboard/module.hpp"
#include "bl_clipboard/store.hpp"
#include "bl_core/sql.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace {

struct History {
    support::TempDir dir;
    bl_clipboard::ClipboardModule module;
    std::unique_ptr<bl_core::Db> db;

    History() {
        const bl_core::Module* modules[] = {&module};
        db = std::move(*bl_core::Db::open(dir / "brimlatch.db", modules));
        auto conn = *db->conn();
        auto r = bl_core::exec(conn, clip_texts_sql(100000, 0, 1000000, false));
        if (!r) throw std::runtime_error(r.error().message());
    }
};

History& history() {
    static History h;
    return h;
}

support::Outcome<std::size_t> store(bl_core::Conn& conn, const std::string& query) {
    auto r = bl_clipboard::search(conn, query, std::nullopt, 200);
    if (!r) return std::unexpected(r.error().message());
    return r->size();
}

// The rows of the newest matches read in an index's order, without a sort.
support::Outcome<std::size_t> newest(bl_core::Conn& conn, const std::string& query) {
    const bool trigram = g_utf8_strlen(query.c_str(), -1) > 2;
    const char* sql =
        trigram ? "SELECT * FROM clip_entries WHERE id IN (SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?1 "
                  "ORDER BY rowid DESC LIMIT 200) ORDER BY id DESC"
                : "SELECT * FROM (SELECT * FROM clip_entries ORDER BY pinned DESC, last_copied_at DESC "
                  "LIMIT 500) WHERE content LIKE ?1 ESCAPE '\\' LIMIT 200";
    auto stmt = bl_core::Stmt::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error().message());
    std::string like = "%";
    for (char c : query) like += c == '%' || c == '_' || c == '\\' ? std::string{'\\', c} : std::string{c};
    stmt->bind(1, trigram ? "\"" + query + "\"" : like + "%");
    return count_rows(*stmt);
}

// Each query alone, so every one is seen beside its floor.
const std::vector<std::string> trigram_queries = {"pods",
                                                  "cafe",
                                                  "8080",
                                                  "merge_requests/12",
                                                  "ANH CHUP",
                                                  "customer_id = 4242",
                                                  "équipe numéro 9",
                                                  "nothing like this"};
const std::vector<std::string> short_queries = {"k", "é", "42", "%", "zz"};

// One search of each kind a round, on a connection borrowed for it as the store's callers do.
Contender contender(std::string name, const std::string& query, Search search) {
    return {std::move(name), nullptr, [query, search]() -> std::optional<std::string> {
                auto conn = std::move(*history().db->conn());
                auto found = search(conn, query);
                if (!found) return found.error();
                return std::nullopt;
            }};
}

void register_all() {
    for (const auto& q : trigram_queries)
        benchmark::RegisterBenchmark(
            fmt::format("Beside/\"{}\"", q).c_str(),
            [q](benchmark::State& state) {
                side_by_side(state, 400, {contender("search", q, store), contender("newest", q, newest)});
            })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    for (const auto* queries : {&trigram_queries, &short_queries}) {
        for (const auto& q : *queries) {
            for (auto [name, search] : {std::pair<const char*, Search>{"Search", store}, {"Newest", newest}}) {
                benchmark::RegisterBenchmark(
                    fmt::format("{}/\"{}\"", name, q).c_str(),
                    [q, search](benchmark::State& state) { time_searches(state, *history().db, {q}, search); })
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(200);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
