// Time from another client taking the CLIPBOARD selection to the watcher handing the capture to its callback.
// The watcher waits for the selection to settle first, so the figure to compare is this time minus the debounce.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bl_platform/clipboard.hpp"
#include "bl_platform/clipboard_x11.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"
#include "support/testing/eventually.hpp"
#include "x_session.hpp"

namespace clip = bl_platform::clipboard;
namespace x11 = bl_platform::clipboard::x11;
using Clock = std::chrono::steady_clock;

static void BM_OwnerChangeToHandoff(benchmark::State& state) {
    test_x::XServer x;
    support::Channel<Clock::time_point> handed;
    clip::Callback callback = [&](clip::ClipEvent, Clock::time_point) { handed.send(Clock::now()); };
    auto cell = std::make_shared<clip::StateCell>();
    support::NamedThread watcher("bl-clipboard", [&] { (void)x11::run(callback, cell); });
    if (!support::testing::eventually([&] { return std::holds_alternative<clip::Running>(cell->get()); })) {
        state.SkipWithError("the watcher did not start");
        return;
    }
    double over_debounce_ms = 0;
    int n = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        test_x::TestOwner owner(test_x::OwnerOptions{{{"UTF8_STRING", "copied text " + std::to_string(n)}}});
        auto r = handed.recv_until(t0 + std::chrono::seconds(5));
        auto* t1 = std::get_if<Clock::time_point>(&r);
        if (t1 == nullptr) {
            state.SkipWithError("no capture arrived");
            break;
        }
        std::chrono::duration<double> took = *t1 - t0;
        state.SetIterationTime(took.count());
        over_debounce_ms += std::chrono::duration<double, std::milli>(took - x11::debounce).count();
        ++n;
    }
    if (n > 0) state.counters["over_debounce_ms"] = over_debounce_ms / n;
    x.stop();
}
BENCHMARK(BM_OwnerChangeToHandoff)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
