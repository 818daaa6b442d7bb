// The bridge and the web views: the round trip of a main-thread command from a page, beside two wake-ups of the
// main loop by a thread; a reply of 500 notes (about 670 KB) timed inside the page from the call to the value in
// hand, beside the page's JSON.parse of the same text, with the processor time each side spends on it; and the
// memory of three hidden windows with one shared web process or one process per view. Runs under its own display.
//
//   build/bench/framework_bridge_bench --benchmark_filter='RoundTrip|BigReply'
//   build/bench/framework_bridge_bench --benchmark_filter=Memory/shared:1   (one filter per run, so that the web
//   build/bench/framework_bridge_bench --benchmark_filter=Memory/shared:0    processes of one case never count
//                                                                            in the other)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "framework/main_thread.hpp"
#include "framework/testing.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/processes.hpp"
#include "support/thread.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void RoundTrip(benchmark::State& state) {
    support::TempDir dir;
    framework::testing::PageHost host(dir.path());
    std::vector<Clock::time_point> arrivals;
    host.extra = [&](framework::Call& call) {
        if (call.cmd != "fast") return false;
        arrivals.push_back(Clock::now());
        call.reply.ok("fast");
        return true;
    };
    host.open("main");
    host.scenario("main", "events");
    for (auto _ : state) {
        arrivals.clear();
        host.scenario("main", "roundtrip");
    }
    // The page makes each call once the previous reply has arrived, so the time between two arrivals is one
    // whole round trip: the reply to the page and the next call back.
    std::vector<double> trips;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        trips.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    std::sort(trips.begin(), trips.end());
    state.counters["median_us"] = trips[trips.size() / 2];
    state.counters["p90_us"] = trips[trips.size() * 9 / 10];
    state.counters["p99_us"] = trips[trips.size() * 99 / 100];
    state.counters["calls"] = static_cast<double>(arrivals.size());

    // The floor beside it, in the same run: a thread that wakes the main loop and is woken by it in turn, as many
    // times. Two wake-ups, as in a call and its reply, without the pages' processes and their messages.
    std::vector<double> wakes;
    std::binary_semaphore answered(0);
    std::atomic<bool> done = false;
    std::jthread other([&] {
        support::run_thread("bl-bench-ping", [&] {
            for (std::size_t i = 0; i < arrivals.size(); ++i) {
                auto sent = Clock::now();
                framework::queue_on_main([&] { answered.release(); });
                answered.acquire();
                wakes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            done = true;
        });
    });
    framework::testing::pump_until([&] { return done.load(); });
    std::sort(wakes.begin(), wakes.end());
    state.counters["loop_median_us"] = wakes[wakes.size() / 2];
    state.counters["loop_p99_us"] = wakes[wakes.size() * 99 / 100];
}
BENCHMARK(RoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// This process and every process below it (the web, network and GPU processes of the views).
std::vector<pid_t> family() {
    std::vector<pid_t> out{getpid()};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, name] : support::testing::children_of(out[i])) out.push_back(pid);
    }
    return out;
}

// Processor time the process has used so far, user and system, in milliseconds.
double cpu_ms(pid_t pid) {
    auto stat = support::process::read_stat(pid);
    if (!stat) return 0;
    return static_cast<double>(stat->cpu_ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// 500 notes of a kilobyte each, shaped as the notes commands answer them.
support::json::Json five_hundred_notes() {
    auto notes = support::json::Json::array();
    for (int i = 0; i < 500; ++i) {
        std::string body;
        while (body.size() < 1100) body += "kalo mine rusa tivo zeba dofu gahe jipo \"quoted\" é ";
        notes.push_back({{"id", "0190f3c2-5b7e-7d2a-9c1e-" + std::to_string(100000000000 + i)},
                         {"title", "Note " + std::to_string(i)},
                         {"body", body},
                         {"pinned", i % 10 == 0},
                         {"createdAt", 1700000000000 + i},
                         {"updatedAt", 1700000500000 + i},
                         {"conflictOf", nullptr}});
    }
    return notes;
}

void BigReply(benchmark::State& state) {
    support::TempDir dir;
    framework::testing::PageHost host(dir.path());
    const auto notes = five_hundred_notes();
    host.extra = [&](framework::Call& call) {
        if (call.cmd != "big") return false;
        call.reply.ok(notes);
        return true;
    };
    host.open("main");
    host.scenario("main", "events");
    // Besides the time to the value in hand: the share of it that the page's JSON.parse of the same text takes
    // (the floor of any text transport), and the processor time the core and the page's process spend on a reply,
    // which a loaded machine leaves as it is.
    std::vector<double> ms, text_ms, parse_ms;
    double ui_cpu = 0, web_cpu = 0, replies = 0;
    for (auto _ : state) {
        auto pids = family();
        std::vector<double> before;
        for (pid_t pid : pids) before.push_back(cpu_ms(pid));
        auto outcome = host.scenario("main", "bigreply");
        for (std::size_t i = 0; i < pids.size(); ++i) (i == 0 ? ui_cpu : web_cpu) += cpu_ms(pids[i]) - before[i];
        for (const auto& m : outcome["ms"]) ms.push_back(m.get<double>());
        for (const auto& m : outcome["textMs"]) text_ms.push_back(m.get<double>());
        parse_ms.push_back(outcome["parseMs"].get<double>());
        replies += static_cast<double>(outcome["ms"].size());
        if (outcome["notes"] != 500) state.SkipWithError("the page did not get 500 notes");
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["median_ms"] = median(ms);
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["text_median_ms"] = median(text_ms);
    state.counters["page_parse_ms"] = median(parse_ms);
    state.counters["ui_cpu_ms"] = ui_cpu / replies;
    state.counters["web_cpu_ms"] = web_cpu / replies;
    state.counters["reply_KB"] = static_cast<double>(support::json::dump(notes).size()) / 1000;
}
BENCHMARK(BigReply)->Iterations(1)->Unit(benchmark::kMillisecond);

long kib_field(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            std::istringstream rest(line.substr(key.size()));
            long kib = 0;
            rest >> kib;
            return kib;
        }
    }
    return 0;
}

void Memory(benchmark::State& state) {
    bool shared = state.range(0) == 1;
    support::TempDir dir;
    framework::testing::PageHost host(dir.path(), shared);
    const std::pair<const char*, std::pair<int, int>> windows[] = {
        {"main", {900, 600}}, {"note-popup", {480, 140}}, {"clip-popup", {520, 420}}};
    for (auto [label, size] : windows) {
        framework::WindowConfig c;
        c.label = label;
        c.width = size.first;
        c.height = size.second;
        host.open(c);
    }
    double rss = 0, pss = 0, processes = 0;
    for (auto _ : state) {
        for (auto [label, size] : windows) host.scenario(label, "events");
        rss = pss = 0;
        auto pids = family();
        processes = static_cast<double>(pids.size());
        for (pid_t pid : pids) {
            auto proc = std::filesystem::path("/proc") / std::to_string(pid);
            rss += static_cast<double>(kib_field(proc / "status", "VmRSS:"));
            pss += static_cast<double>(kib_field(proc / "smaps_rollup", "Pss:"));
        }
    }
    state.counters["rss_MiB"] = rss / 1024;
    state.counters["pss_MiB"] = pss / 1024;
    state.counters["processes"] = processes;
}
BENCHMARK(Memory)->ArgName("shared")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    framework::testing::ensure_display();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
