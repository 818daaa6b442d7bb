// hotkeys_check through the real dispatcher under the GNOME strategy, with GIO's settings on the keyfile backend
// over the GNOME schemas this system ships: the conflict search of one pressed combination, as the hotkey
// panel asks it for every key the user presses.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "brimlatch_lib/commands/registry.hpp"
#include "command_harness.hpp"
#include "support/temp_dir.hpp"

static void BM_HotkeysCheckGnome(benchmark::State& state) {
    support::TempDir dir;
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto app = brimlatch_lib::harness::bare_app(dir.path());
    auto db = bl_core::Db::open(dir / "brimlatch.db", {});
    if (!db) {
        state.SkipWithError(db.error().message().c_str());
        return;
    }
    auto app_state = brimlatch_lib::harness::app_state(*app, std::move(*db), dir.path(), "device",
                                                       {"linux", true, "ubuntu:gnome"});
    app->manage(app_state);
    brimlatch_lib::harness::Commands commands(*app);
    brimlatch_lib::commands::register_all(commands.dispatcher());
    const auto args = brimlatch_lib::harness::Json{{"target", "ports"}, {"accel", "Super+H"}};
    for (auto _ : state) {
        auto reply = commands.call("hotkeys_check", args);
        if (!reply.is_object() || !reply["ok"].get<bool>() || reply["value"]["conflicts"].empty()) {
            state.SkipWithError(("unexpected reply: " + reply.dump()).c_str());
            break;
        }
    }
}
BENCHMARK(BM_HotkeysCheckGnome)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
