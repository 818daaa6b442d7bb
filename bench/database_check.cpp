// What the start's look at the database costs on a file of 100,000 notes of about 1 KB each: the whole look
// (Db::look: a read-only open, the foreign-file test and PRAGMA quick_check(1)), the check alone, the look
// without the check, and the look of a start whose last check passed within the day, which skips the check; warm
// in the page cache as a start after a recent one finds it. BL_BENCH_DB names a file to
// measure instead: one that exists is measured as it is; one that does not is made there with the notes and kept.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <sqlite3.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/check.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int kNotes = 100'000;

struct File {
    std::optional<support::TempDir> dir;
    std::filesystem::path path;

    File() {
        if (const char* named = std::getenv("BL_BENCH_DB")) {
            path = named;
        } else {
            dir.emplace();
            path = *dir / "brimlatch.db";
        }
        if (std::filesystem::exists(path)) return;
        static const bl_notes::NotesModule notes;
        static const bl_clipboard::ClipboardModule clipboard;
        const bl_core::Module* const modules[] = {&notes, &clipboard};
        auto db = bl_core::Db::open(path, modules);
        if (!db) std::abort();
        auto conn = (*db)->conn();
        bl_core::hlc::Clock clock("bench");
        std::mt19937 random(7);
        const char* words[] = {"build", "deploy", "docker", "cache", "query", "index", "kernel", "socket", "thread"};
        auto tx = bl_core::Tx::begin(*conn);
        for (int n = 0; n < kNotes; ++n) {
            std::string body;
            while (body.size() < 1000) body += std::string(words[random() % std::size(words)]) + ' ';
            if (!bl_notes::repo::create_note(*conn, clock, "note " + std::to_string(n), body)) std::abort();
        }
        if (!tx->commit()) std::abort();
    }
};

File& file() {
    static File f;
    return f;
}

// The look, or a read-only open that runs `sql` and steps its first row, as the look does.
void run_on_fresh_connection(benchmark::State& state, const char* sql) {
    const auto& path = file().path;
    state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
}

void BM_Look(benchmark::State& state) {
    const auto& path = file().path;
    for (auto _ : state)
        if (!bl_core::Db::look(path)) state.SkipWithError("the look failed");
}

void BM_LookNotDue(benchmark::State& state) {
    const auto& path = file().path;
    bl_core::check::passed(path, bl_core::now_ms());
    for (auto _ : state)
        if (!bl_core::Db::look(path, bl_core::Db::Check::WhenDue)) state.SkipWithError("the look failed");
}

void BM_QuickCheck(benchmark::State& state) { run_on_fresh_connection(state, "PRAGMA quick_check(1)"); }

void BM_OpenWithoutCheck(benchmark::State& state) {
    run_on_fresh_connection(state, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
}

}  // namespace

BENCHMARK(BM_Look)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LookNotDue)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuickCheck)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenWithoutCheck)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
