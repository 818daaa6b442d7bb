// A second start handing `show notes` to a running instance, beside the floor of starting any program
// (`/usr/bin/env true`): wall time and peak resident memory of each start, medians of single starts. Runs under its
// own display and session bus:
//
//   scripts/with-xvfb dbus-run-session -- build/bench/handover_bench
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fresh_home.hpp"
#include "support/process.hpp"
#include "support/testing/eventually.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One start, waited for: its wall time in milliseconds and its peak resident memory in KiB.
std::pair<double, long> start_once(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {-1, -1};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), usage.ru_maxrss};
}

void run(benchmark::State& state, const std::vector<std::string>& argv) {
    std::vector<double> ms;
    std::vector<long> kib;
    for (auto _ : state) {
        auto [wall, peak] = start_once(argv);
        if (wall < 0) state.SkipWithError("spawn");
        ms.push_back(wall);
        kib.push_back(peak);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(kib.begin(), kib.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["peak_MiB"] = static_cast<double>(kib[kib.size() / 2]) / 1024;
}

void BareProcess(benchmark::State& state) { run(state, {"/usr/bin/env", "true"}); }
BENCHMARK(BareProcess)->Unit(benchmark::kMillisecond)->Iterations(100);

void HandOver(benchmark::State& state) {
    FreshHome home;
    for (const auto& [key, value] : home.env()) ::setenv(key.c_str(), value.c_str(), 1);
    support::process::Options o;
    o.program = BL_BRIMLATCH;
    o.args = {"--background"};
    o.out = o.err = support::process::Stdio::Null;
    auto instance = support::process::spawn(o);
    if (!instance) return state.SkipWithError("spawn");
    const auto limit = Clock::now() + std::chrono::seconds(60);
    if (!support::testing::eventually([&] { return fs::exists(home.socket()); }, limit))
        return state.SkipWithError("the instance never listened");
    run(state, {BL_BRIMLATCH, "show", "notes"});
    (void)start_once({BL_BRIMLATCH, "quit"});
    (void)instance->wait_until(Clock::now() + std::chrono::seconds(30));
}
BENCHMARK(HandOver)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
