// One Codex reading over a sessions folder of 5,000 logs in day folders, the newest 20 of them 50 MiB each
// (sparse: only their last MiB is written). "limits in the newest" finds the rate limits on the last line of
// the newest log; "limits in the 20th" finds them only at the start of the oldest log's window, after every
// one of the 20 windows was searched.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bl_ai_usage/codex.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::int64_t kBase = 1749000000000;
constexpr std::size_t kBig = 50u << 20;
const std::string kLimits =
    R"({"timestamp":"2025-06-12T10:00:00Z","type":"event_msg","payload":{"type":"token_count","rate_limits":)"
    R"({"plan_type":"plus","primary":{"used_percent":12.5,"window_minutes":300,"resets_in_seconds":3600}}}})"
    "\n";

// A typical line of a session log: a message with some text, and no rate limits.
std::string message(int i) {
    return fmt::format(R"({{"timestamp":"2025-06-12T10:00:{:02}Z","type":"response_item","payload":{{"type":"message",)"
                       R"("role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})"
                       "\n",
                       i % 60, std::string(300, 'a' + i % 26));
}

void set_mtime(const std::filesystem::path& p, std::int64_t ms) {
    std::filesystem::last_write_time(
        p, std::chrono::file_clock::from_sys(
               std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
}

struct Sessions {
    support::TempDir dir;
    explicit Sessions(bool limits_in_newest) {
        std::string small;
        for (int i = 0; i < 8; ++i) small += message(i);
        std::string tail;
        while (tail.size() < (1u << 20)) tail += message(static_cast<int>(tail.size()));
        for (int i = 0; i < 5000; ++i) {
            auto folder = dir / fmt::format("2025/{:02}/{:02}", 1 + i / 600, 1 + (i / 20) % 28);
            std::filesystem::create_directories(folder);
            auto file = folder / fmt::format("rollout-{:04}.jsonl", i);
            bool big = i >= 4980;
            {
                std::ofstream out(file, std::ios::binary);
                if (big) {
                    std::string body = tail;
                    if (i == 4980 && !limits_in_newest) body = kLimits + tail.substr(0, (512u << 10) - kLimits.size());
                    if (i == 4999 && limits_in_newest) body = tail + kLimits;
                    out.seekp(static_cast<std::streamoff>(kBig - body.size()));
                    out << body;
                } else {
                    out << small;
                }
            }
            set_mtime(file, kBase + i * 1000);
        }
    }
};

void fetch(benchmark::State& state, bool limits_in_newest) {
    Sessions sessions(limits_in_newest);
    bl_ai_usage::codex::Codex reader;
    for (auto _ : state) {
        auto usage = reader.fetch(sessions.dir.path());
        if (usage.error) state.SkipWithError("no reading");
        benchmark::DoNotOptimize(usage);
    }
}

}  // namespace

BENCHMARK_CAPTURE(fetch, limits in the newest, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fetch, limits in the 20th, false)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
