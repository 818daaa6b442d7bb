// Time from a key press sent through XTEST to the global-shortcut handler running on the main thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "framework/testing.hpp"
#include "framework/x11_shortcuts.hpp"

using Clock = std::chrono::steady_clock;
using framework::plugins::ShortcutState;

static void BM_PressToHandler(benchmark::State& state) {
    framework::testing::ensure_display();
    auto shortcuts = framework::x11_global_shortcuts();
    if (!shortcuts) {
        state.SkipWithError(shortcuts.error().message().c_str());
        return;
    }
    // The handler fills both during pump_until, which runs the main loop on this same thread, so
    // plain variables are enough.
    std::optional<Clock::time_point> pressed;
    bool released = false;
    auto made = (*shortcuts)->register_shortcut("Super+Alt+N", [&](ShortcutState s) {
        // The clock is read inside the handler, so the time pump_until needs to notice the change
        // stays out of the sample.
        if (s == ShortcutState::Pressed) pressed = Clock::now();
        else released = true;
    });
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }

    framework::testing::OtherClient keyboard;
    const xcb_keycode_t super_l = keyboard.keycode(0xffeb), alt_l = keyboard.keycode(0xffe9),
                        n = keyboard.keycode(0x6e);

    std::vector<double> samples;
    for (auto _ : state) {
        // Cleared before the press: a value left from the previous round would end the wait at
        // once and give a negative time.
        pressed.reset();
        released = false;
        auto t0 = Clock::now();
        keyboard.press({super_l, alt_l, n});
        if (!framework::testing::pump_until([&] { return pressed.has_value(); })) {
            state.SkipWithError("the handler was not called");
            break;
        }
        std::chrono::duration<double> took = *pressed - t0;
        // Only the span from press to handler is reported, in seconds; the sample is kept in
        // milliseconds, so 0.002 becomes 2.
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1000);
        keyboard.release({super_l, alt_l, n});
        // The next round starts after the release has been handled, outside the measured span.
        framework::testing::pump_until([&] { return released; });
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // With all 200 samples this is index 100, the upper of the two middle values.
        state.counters["median_ms"] = samples[samples.size() / 2];
    }
}
BENCHMARK(BM_PressToHandler)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
