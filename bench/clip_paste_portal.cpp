// clip_paste through the real dispatcher on a portal session opened beforehand, with a stand-in portal frontend
// on the private session bus of scripts/with-xvfb: from the command's arrival to the chord's fourth key event at
// the frontend. The waits the paste is made of come to 120 ms + 3 x 8 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bl_clipboard/module.hpp"
#include "bl_clipboard/store.hpp"
#include "brimlatch_lib/commands/clipboard.hpp"
#include "command_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/fake_portal.hpp"

static void BM_ClipPasteReusedPortal(benchmark::State& state) {
    support::TempDir dir;
    auto app = brimlatch_lib::harness::bare_app(dir.path());
    static const bl_clipboard::ClipboardModule module;
    const bl_core::Module* const modules[] = {&module};
    auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
    if (!db) {
        state.SkipWithError(db.error().message().c_str());
        return;
    }
    auto app_state = brimlatch_lib::harness::app_state(*app, std::move(*db), dir.path(), "device");
    app->manage(app_state);
    brimlatch_lib::harness::Commands commands(*app);
    brimlatch_lib::commands::clipboard::register_commands(commands.dispatcher());
    support::testing::FakePortal portal;
    std::int64_t id = 0;
    {
        auto conn = app_state->db->conn();
        auto stored = bl_clipboard::ingest_capture(*conn, app_state->clipboard->blob_dir(),
                                                   bl_clipboard::TextCapture{"git log --oneline"}, std::nullopt, 1,
                                                   bl_clipboard::service_limits);
        if (!stored || !std::holds_alternative<bl_clipboard::Stored>(*stored)) {
            state.SkipWithError("the entry was not stored");
            return;
        }
        id = std::get<bl_clipboard::Stored>(*stored).entry.id;
    }
    const brimlatch_lib::harness::Json args = {{"id", id}};
    commands.call("clip_set_paste_method", {{"method", "portal"}});
    commands.call("clip_paste", args);  // opens the session that every measured paste reuses
    double to_first_key = 0, across_keys = 0;
    for (auto _ : state) {
        portal.clear();
        auto arrived = std::chrono::steady_clock::now();
        auto reply = commands.call("clip_paste", args);
        auto calls = portal.calls();
        if (!reply.is_object() || reply["ok"] != true || calls.size() != 4) {
            state.SkipWithError(("unexpected paste: " + reply.dump() + " " + portal.methods()).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(calls.back().at - arrived).count());
        to_first_key += std::chrono::duration<double, std::milli>(calls.front().at - arrived).count();
        across_keys += std::chrono::duration<double, std::milli>(calls.back().at - calls.front().at).count();
    }
    // Where the time goes: up to the first key (120 ms of it waited), and across the chord (24 ms waited).
    state.counters["first_key_ms"] = benchmark::Counter(to_first_key, benchmark::Counter::kAvgIterations);
    state.counters["chord_ms"] = benchmark::Counter(across_keys, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ClipPasteReusedPortal)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
