// Time from a key press sent through XTEST to the global-shortcut handler running on the main thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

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
    std::optional<Clock::time_point> pressed;
    bool released = false;
    auto made = (*shortcuts)->register_shortcut("Super+Alt+N", [&](ShortcutState s) {
        if (s == ShortcutState::Pressed) pressed = Clock::now();
        else released = true;
    });
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }

    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn);
    auto code = [&](xcb_keysym_t sym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
        xcb_keycode_t first = codes ? codes[0] : 0;
        std::free(codes);
        return first;
    };
    const xcb_keycode_t keys[] = {code(0xffeb), code(0xffe9), code(0x6e)};  // Super_L, Alt_L, n
    auto send = [&](std::uint8_t type, bool reverse) {
        for (int i = 0; i < 3; ++i) xcb_test_fake_input(conn, type, keys[reverse ? 2 - i : i], XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_flush(conn);
    };

    std::vector<double> samples;
    for (auto _ : state) {
        pressed.reset();
        released = false;
        auto t0 = Clock::now();
        send(XCB_KEY_PRESS, false);
        if (!framework::testing::pump_until([&] { return pressed.has_value(); })) {
            state.SkipWithError("the handler was not called");
            break;
        }
        std::chrono::duration<double> took = *pressed - t0;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1000);
        send(XCB_KEY_RELEASE, true);
        framework::testing::pump_until([&] { return released; });
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_ms"] = samples[samples.size() / 2];
    }
    xcb_key_symbols_free(symbols);
    xcb_disconnect(conn);
}
BENCHMARK(BM_PressToHandler)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
