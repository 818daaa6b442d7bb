// The timing of single searches shared by the search benches: one search an iteration, the queries in turn, and
// the median and 99th percentile of single search times and the mean matches as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "support/outcome.hpp"

// A search: the matches it found, or what went wrong.
using Search = support::Outcome<std::size_t> (*)(bl_core::Conn&, const std::string&);

// Steps the statement to its end: the rows it gave.
inline support::Outcome<std::size_t> count_rows(bl_core::Stmt& stmt) {
    std::size_t rows = 0;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(row.error().message());
        if (!*row) return rows;
        ++rows;
    }
}

inline void time_searches(benchmark::State& state, bl_core::Db& db, const std::vector<std::string>& queries,
                          Search search) {
    std::vector<double> ms;
    std::size_t next = 0, hits = 0;
    for (auto _ : state) {
        const std::string& q = queries[next++ % queries.size()];
        auto conn = std::move(*db.conn());
        const auto start = std::chrono::steady_clock::now();
        auto found = search(conn, q);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!found) state.SkipWithError(found.error().c_str());
        else hits += *found;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(ms.size());
}
