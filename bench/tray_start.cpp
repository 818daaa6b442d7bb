// From `brimlatch --background` to its tray item's registration at the panel's watcher, with the program held to
// two cores. Runs under its own display and session bus:
//
//   scripts/with-xvfb build/bench/tray_start_bench
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "framework/tray_watcher.hpp"
#include "fresh_home.hpp"
#include "support/process.hpp"
#include "support/testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = support::process;
using Clock = std::chrono::steady_clock;

process::Options brimlatch(const FreshHome& home, std::vector<std::string> words) {
    process::Options o;
    o.program = "taskset";
    o.args = {"-c", "0,1", BL_BRIMLATCH};
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.env = home.env();
    o.out = o.err = process::Stdio::Null;
    return o;
}

void BackgroundToRegisteredItem(benchmark::State& state) {
    framework::testing::TrayWatcher watcher;
    if (!watcher.owned()) state.SkipWithError("no watcher");
    for (auto _ : state) {
        FreshHome home;
        const auto before = watcher.items().size();
        const auto start = Clock::now();
        auto child = process::spawn(brimlatch(home, {"--background"}));
        if (!child) {
            state.SkipWithError("spawn");
            break;
        }
        const auto limit = start + std::chrono::seconds(30);
        bool seen = support::testing::eventually([&] { return watcher.items().size() > before; }, limit);
        if (!seen) {
            state.SkipWithError("no item registered");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(watcher.items().back().registered_at - start).count());
        // The start is done once its socket listens too; only then does quit reach it.
        support::testing::eventually([&] { return fs::exists(home.socket()); }, limit);
        (void)process::capture(brimlatch(home, {"quit"}));
        (void)child->wait_until(Clock::now() + std::chrono::seconds(30));
    }
}
BENCHMARK(BackgroundToRegisteredItem)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
