// From a note change to its batch stored at the sync service: notes_update, the Soon trigger, the sync thread's
// pass, and the PUT of the log batch at the loopback service. Goal: under 2.1 s (the 2 s of Soon plus 100 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bl_clipboard/module.hpp"
#include "bl_notes/module.hpp"
#include "bl_sync/cloud.hpp"
#include "bl_sync/layout.hpp"
#include "bl_sync/test_server.hpp"
#include "brimlatch_lib/commands/notes.hpp"
#include "brimlatch_lib/commands/sync.hpp"
#include "brimlatch_lib/services/sync.hpp"
#include "command_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/keyring.hpp"

namespace {

using namespace brimlatch_lib;
using Clock = std::chrono::steady_clock;

void BM_NoteUpdateToBatchAtServer(benchmark::State& bench) {
    support::TempDir dir;
    auto app = harness::bare_app(dir.path());
    support::testing::KeyringDaemon daemon(dir / "home");
    bl_sync::testing::TestServer server;
    setenv("BL_SYNC_URL", server.url().c_str(), 1);
    static const bl_notes::NotesModule notes;
    static const bl_clipboard::ClipboardModule clipboard;
    const bl_core::Module* const modules[] = {&notes, &clipboard};
    auto state = harness::app_state(*app, std::move(*bl_core::Db::open(dir / "brimlatch.db", modules)), dir.path(),
                                    "bench-device");
    app->manage(state);
    auto enabled = commands::sync::sync_enable(*app, *state, "bench passphrase");
    if (!enabled) {
        bench.SkipWithError(enabled.error().message.c_str());
        return;
    }
    const auto account = *bl_sync::cloud::Account::from_sync_code(std::string((*enabled)["syncCode"]));
    const std::string logs = bl_sync::engine::Layout("").log_folder("bench-device");
    auto note = commands::notes::notes_create(*app, *state, std::nullopt, "first words");
    services::sync::start(*app, state->sync);
    auto batches = [&] { return server.keys(account.account, logs).size(); };
    // The first pass, 3 s after the start, pushes the note made before it.
    while (batches() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    int round = 0;
    for (auto _ : bench) {
        const std::size_t before = batches();
        const auto t0 = Clock::now();
        auto changed = commands::notes::notes_update(*app, *state, std::string((*note)["id"]), std::nullopt,
                                                     "words of round " + std::to_string(++round), std::nullopt);
        if (!changed) bench.SkipWithError(changed.error().message().c_str());
        while (batches() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bench.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state->sync.stop();
}

}  // namespace

BENCHMARK(BM_NoteUpdateToBatchAtServer)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
