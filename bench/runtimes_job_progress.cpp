// A version-change job whose command prints 1,000,000 short progress lines ("37.4%"), through the job runner,
// the progress rule and the throttle of the "runtimes://job" events, with a counting emitter in place of the
// windows. Reports the lines per second of the whole job and the job events per second that reached the emitter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "brimlatch_lib/services/runtimes.hpp"

namespace {

using namespace brimlatch_lib::services::runtimes;
constexpr int lines = 1'000'000;

void JobProgressLines(benchmark::State& state) {
    Seams seams;
    seams.detect = [] { return bl_runtimes::System::from_probe({}); };
    RuntimesService service(seams);
    const std::string script = "awk 'BEGIN { for (i = 0; i < " + std::to_string(lines) +
                               "; i++) printf \"%d.%d%%\\n\", i % 100, i % 10 }'";
    double events_per_second = 0;
    double progress_per_second = 0;
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::atomic<int> job_events{0};
        Emit emit = [&](std::string_view event, const Json&) {
            if (event == "runtimes://job") ++job_events;
            if (event != "runtimes://changed") return;
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        };
        auto start = std::chrono::steady_clock::now();
        auto accepted = service.run_job(emit, "go", "install", "1.22.5", std::nullopt,
                                        {bl_runtimes::run::Cmd("sh", {"-c", script})});
        if (!accepted) state.SkipWithError(accepted.error().message().c_str());
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        events_per_second = job_events / seconds;
        // Less the event of acceptance and the final one, which every job sends whatever its length.
        progress_per_second = (job_events - 2) / seconds;
        if (service.job()->error) state.SkipWithError(service.job()->error->c_str());
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["job_events_per_s"] = events_per_second;
    state.counters["progress_events_per_s"] = progress_per_second;
}
BENCHMARK(JobProgressLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
