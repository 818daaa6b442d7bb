// A pulled snapshot of 10,000 notes of about 1 KB each, merged in one transaction as note sync does:
// once into an empty table (every op inserted, and indexed) and once more into the table that already holds it
// (every op unchanged).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bl_core/ids.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/sync.hpp"
#include "support/temp_dir.hpp"

namespace {

using bl_notes::sync::NoteOp;

// The generator has a fixed seed, so the bodies come out the same on every run.
std::vector<NoteOp> snapshot() {
    std::mt19937 random(7);
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba", "do", "fu", "ga", "he"};
    bl_core::hlc::Clock maker("other-device");
    std::vector<NoteOp> ops;
    for (int n = 0; n < 10000; ++n) {
        std::string body;
        // Each pass adds three two-letter syllables and a separator of one or two bytes, so 7 or 8
        // bytes, and a body ends between 1000 and 1007 bytes long.
        while (body.size() < 1000) {
            for (int k = 0; k < 3; ++k) body += syllables[random() % std::size(syllables)];
            body += random() % 12 == 0 ? ".\n" : " ";
        }
        // Notes lie one millisecond apart, and both time fields of a note get the same value; the
        // optional time is set for every tenth one, 1,000 in all.
        const std::int64_t at = 1'700'000'000'000 + n;
        ops.push_back(NoteOp{bl_core::ids::new_id(), maker.now().text(), std::nullopt, "", std::move(body), false, at,
                             at, n % 10 == 0 ? std::optional<std::int64_t>(at) : std::nullopt, std::nullopt});
    }
    return ops;
}

// Built once and shared by both benchmarks. Merging again is only a merge of unchanged ops because
// the same ids and stamps come back each time.
const std::vector<NoteOp>& ops() {
    static const std::vector<NoteOp> made = snapshot();
    return made;
}

// Members are destroyed in reverse order, so the database goes before the module it was opened
// with and the folder its file lies in.
struct Store {
    support::TempDir dir;
    bl_notes::NotesModule module;
    std::unique_ptr<bl_core::Db> db;
    bl_core::hlc::Clock clock{"this-device"};

    Store() {
        const bl_core::Module* modules[] = {&module};
        db = std::move(*bl_core::Db::open(dir / "bench.db", modules));
    }
};

void apply(benchmark::State& state, Store& store) {
    auto conn = std::move(*store.db->conn());
    auto tx = std::move(*bl_core::Tx::begin(conn));
    if (auto r = bl_notes::sync::apply_remote_all(conn, store.clock, ops()); !r) {
        state.SkipWithError(r.error().message().c_str());
        // Leaves without a commit, so tx goes out of scope with the merge unfinished.
        return;
    }
    if (!tx.commit()) state.SkipWithError("commit failed");
}

void Snapshot_IntoEmptyTable(benchmark::State& state) {
    // Makes the ops before the loop, or the first iteration would be timed with their generation
    // in it.
    ops();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        state.ResumeTiming();
        apply(state, *store);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

void Snapshot_AgainIntoTheSameTable(benchmark::State& state) {
    Store store;
    // This first merge fills the table outside the timed loop.
    apply(state, store);
    for (auto _ : state) apply(state, store);
}

BENCHMARK(Snapshot_IntoEmptyTable)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Snapshot_AgainIntoTheSameTable)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
