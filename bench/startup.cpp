// A first start, beside the floor of a bare WebKitGTK program that makes three hidden views and loads a small page
// in each: `brimlatch --background` to its hand-over socket, and `brimlatch show notes` to the main window mapped
// on the display. Medians of single starts into one home (its database made by a first start that is not
// counted), on every core and held to two. Runs under its own display and session bus:
//
//   scripts/with-xvfb dbus-run-session -- build/bench/startup_bench
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include "fresh_home.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = support::process;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);

// 0: every core; otherwise the program is held to that many, from the first.
process::Options command(int cores, std::vector<std::string> argv) {
    process::Options o;
    if (cores > 0) {
        o.program = "taskset";
        o.args = {"-c", "0-" + std::to_string(cores - 1)};
        o.args.insert(o.args.end(), argv.begin(), argv.end());
    } else {
        o.program = argv.front();
        o.args.assign(argv.begin() + 1, argv.end());
    }
    o.out = o.err = process::Stdio::Null;
    return o;
}

struct Home : FreshHome {
    process::Options brimlatch(int cores, std::vector<std::string> words) const {
        words.insert(words.begin(), BL_BRIMLATCH);
        auto o = command(cores, std::move(words));
        o.env = env();
        return o;
    }
    // Asks the instance to quit and waits for it to be gone, so the next start is a first one again.
    bool quit(process::Child& instance) const {
        (void)process::capture(brimlatch(0, {"quit"}));
        auto ended = instance.wait_until(Clock::now() + kPatience);
        return ended && *ended;
    }
};

// Whether `test` held, asked every millisecond until the deadline: the figures are a few hundred milliseconds.
template <class F>
bool closely(F&& test, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return test();
}

// Top-level windows mapped on the display, heard as the root window's substructure changes.
class MapWatch {
public:
    MapWatch() : conn_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(conn_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_);
        ok_ = true;
    }
    ~MapWatch() { xcb_disconnect(conn_); }
    bool ok() const { return ok_; }

    // Waits for a window titled `title` to be mapped; when it was.
    std::optional<Clock::time_point> wait_for(std::string_view title, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            while (auto* event = xcb_poll_for_event(conn_)) {
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
                const auto window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
                std::free(event);
                if (mapped && title_of(window) == title) return Clock::now();
            }
            pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ::poll(&fd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        }
        return std::nullopt;
    }

private:
    std::string title_of(xcb_window_t window) {
        auto cookie = xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
        auto* reply = xcb_get_property_reply(conn_, cookie, nullptr);
        if (!reply) return {};
        std::string title(static_cast<const char*>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return title;
    }

    xcb_connection_t* conn_;
    xcb_window_t root_ = 0;
    bool ok_ = false;
};

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
}

void BareWebKitToThreePagesLoaded(benchmark::State& state) {
    const int cores = static_cast<int>(state.range(0));
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto bare = command(cores, {BL_BARE_WEBKIT, "--ready"});
        bare.env = {{"NO_AT_BRIDGE", "1"}};
        auto ran = process::capture(bare);
        if (!ran) return state.SkipWithError("spawn");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    report(state, std::move(ms));
}

// One start of `words` into `home`, timed to when `ready` saw it ready, then quit; none when a step failed.
template <class Ready>
std::optional<double> start_once(benchmark::State& state, const Home& home, int cores, std::vector<std::string> words,
                                 Ready&& ready) {
    const auto start = Clock::now();
    auto instance = process::spawn(home.brimlatch(cores, std::move(words)));
    if (!instance) return state.SkipWithError("spawn"), std::nullopt;
    std::optional<Clock::time_point> at = ready(home, start + kPatience);
    if (!at) return state.SkipWithError("the start never became ready"), std::nullopt;
    // Quit reaches the instance only once it listens.
    if (!closely([&] { return fs::exists(home.socket()); }, start + kPatience) || !home.quit(*instance))
        return state.SkipWithError("the instance did not end"), std::nullopt;
    return std::chrono::duration<double, std::milli>(*at - start).count();
}

// The first start into a home makes its database and is not counted.
template <class Ready>
void starts(benchmark::State& state, std::vector<std::string> words, Ready&& ready) {
    const int cores = static_cast<int>(state.range(0));
    Home home;
    if (!start_once(state, home, cores, words, ready)) return;
    std::vector<double> ms;
    for (auto _ : state) {
        auto took = start_once(state, home, cores, words, ready);
        if (!took) return;
        ms.push_back(*took);
    }
    report(state, std::move(ms));
}

void BackgroundToHandOverSocket(benchmark::State& state) {
    starts(state, {"--background"},
           [](const Home& home, Clock::time_point deadline) -> std::optional<Clock::time_point> {
               if (!closely([&] { return fs::exists(home.socket()); }, deadline)) return std::nullopt;
               return Clock::now();
           });
}

void ShowNotesToMainWindowMapped(benchmark::State& state) {
    MapWatch watch;
    if (!watch.ok()) return state.SkipWithError("no display");
    starts(state, {"show", "notes"},
           [&](const Home&, Clock::time_point deadline) { return watch.wait_for("Brimlatch", deadline); });
}

}  // namespace

BENCHMARK(BareWebKitToThreePagesLoaded)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BackgroundToHandOverSocket)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ShowNotesToMainWindowMapped)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
