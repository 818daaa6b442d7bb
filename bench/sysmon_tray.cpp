// The system monitor's two goals, on the real indicator with the main loop turning as in the program:
//   - one refresh of the icon whose bars did not change (texts, title and tooltip only), under 0.3 ms;
//   - the CPU time of "bl-sysmon" over 60 s with all three metrics shown, under 0.5 % of one core.
// Runs under its own display and bus:
//
//   scripts/with-xvfb build/bench/sysmon_tray_bench
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/settings.hpp"
#include "brimlatch_lib/services/sysmon.hpp"
#include "command_harness.hpp"
#include "framework/testing.hpp"
#include "framework/tray.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brimlatch_lib;
namespace sysmon = services::sysmon;

struct Program {
    support::TempDir dir;
    std::unique_ptr<framework::App> app = harness::bare_app(dir.path());
    std::shared_ptr<state::AppState> state;

    explicit Program(const char* shown) {
        static const bl_clipboard::ClipboardModule clipboard;
        const bl_core::Module* const modules[] = {&clipboard};
        auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
        if (!db) throw std::runtime_error(db.error().message());
        std::unique_ptr<sysmon::SysmonService> service;
        {
            auto conn = (*db)->conn();
            (void)bl_core::settings::set_raw(*conn, sysmon::kShownKey, shown);
            service = std::make_unique<sysmon::SysmonService>(*conn);
        }
        state = harness::app_state(*app, std::move(*db), dir.path(), "device");
        state->lang_pref = i18n::LangPref::En;
        state->sysmon = std::move(service);
        app->manage(state);
        app->plugins().tray = framework::appindicator_tray(dir / "tray");
    }
    ~Program() { state->sysmon->stop(); }

    // Runs what the calls so far left for the main thread.
    static void drain() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

void RefreshWithoutBarChange(benchmark::State& state) {
    Program p(R"({"cpu":true,"ram":true,"disk":true})");
    const auto load = p.state->sysmon->sample();
    const sysmon::Shown all{true, true, true};
    sysmon::update_tray(*p.app, *p.state->sysmon, i18n::Lang::En, all,
                        load);  // builds the icon; every later pass refreshes it
    Program::drain();
    std::size_t n = 0;
    for (auto _ : state) {
        sysmon::update_tray(*p.app, *p.state->sysmon, i18n::Lang::En, all, load);
        if (++n % 256 == 0) {
            state.PauseTiming();
            Program::drain();
            state.ResumeTiming();
        }
    }
    Program::drain();
}
BENCHMARK(RefreshWithoutBarChange)->Unit(benchmark::kMicrosecond);

// The thread's own run time so far, from the scheduler's account of it.
std::optional<double> thread_seconds(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::uint64_t ns = 0;
        if (std::ifstream(task.path() / "schedstat") >> ns) return static_cast<double>(ns) / 1e9;
    }
    return std::nullopt;
}

void ThreadCpuOverAMinute(benchmark::State& state) {
    for (auto _ : state) {
        Program p(R"({"cpu":true,"ram":true,"disk":true})");
        sysmon::start(*p.app, *p.state->sysmon, [] { return i18n::Lang::En; });
        framework::testing::pump_until([] { return thread_seconds("bl-sysmon").has_value(); });
        const auto before = thread_seconds("bl-sysmon").value_or(0);
        const auto from = std::chrono::steady_clock::now();
        framework::testing::pump_until([] { return false; }, std::chrono::seconds(60));
        const auto used = thread_seconds("bl-sysmon").value_or(0) - before;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - from;
        state.counters["core_percent"] = 100 * used / wall.count();
        state.counters["cpu_ms"] = used * 1000;
    }
}
BENCHMARK(ThreadCpuOverAMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
