// Searching a history of 100,000 entries: trigram queries and the short-query scan, with the median and the 99th
// percentile of single searches reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "clip_texts.hpp"
#include "bl_clipboard/module.hpp"
#include "bl_clipboard/store.hpp"
#include "bl_core/sql.hpp"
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

void run_queries(benchmark::State& state, const std::vector<const char*>& queries) {
    auto& h = history();
    std::vector<double> ms;
    std::size_t q = 0;
    for (auto _ : state) {
        auto conn = *h.db->conn();
        auto start = std::chrono::steady_clock::now();
        auto r = bl_clipboard::search(conn, queries[q++ % queries.size()], std::nullopt, 200);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_SearchTrigram100k(benchmark::State& state) {
    run_queries(state, {"pods", "cafe", "8080", "merge_requests/12", "ANH CHUP", "customer_id = 4242", "équipe numéro 9",
                        "nothing like this"});
}

void BM_SearchShort100k(benchmark::State& state) { run_queries(state, {"k", "é", "42", "%", "zz"}); }

}  // namespace

BENCHMARK(BM_SearchTrigram100k)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_SearchShort100k)->Unit(benchmark::kMillisecond)->Iterations(400);

BENCHMARK_MAIN();
