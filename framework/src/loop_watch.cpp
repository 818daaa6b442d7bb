#include "framework/loop_watch.hpp"

#include <time.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "framework/main_thread.hpp"
#include "support/log.hpp"

namespace framework::loop_watch {

namespace {

using Clock = std::chrono::steady_clock;

// Touched on the main thread only.
struct Turn {
    GPollFunc poll = nullptr;
    Clock::time_point started{};
    std::chrono::nanoseconds cpu_started{};
    bool counting = false;  // a poll has returned since install, so `started` is a turn's start
    std::vector<std::string> ran;
    int loading = 0;          // first loads under way
    bool first_load = false;  // one was under way in this turn, or began or ended in it
};

Turn& turn() {
    static Turn t;
    return t;
}

// The main thread's own processor time: on a loaded machine a turn waits for a processor too, which its time on
// the clock counts and this does not.
std::chrono::nanoseconds thread_cpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The time between a poll's return and the next poll is the work of one turn.
gint watched_poll(GPollFD* fds, guint count, gint timeout) {
    Turn& t = turn();
    if (t.counting && is_main_thread()) {
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.started);
        if (held > slow_turn) {
            std::string ran;
            for (const auto& what : t.ran) ran += (ran.empty() ? "" : ", ") + what;
            support::log::debug(
                log_target, "a turn of the main loop held it",
                {{"ms", held.count()},
                 {"cpu_ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(thread_cpu() - t.cpu_started).count()},
                 {"ran", ran.empty() ? std::string("unnamed work") : ran},
                 {"first_load", t.first_load ? "yes" : "no"}});
        }
    }
    const gint ready = t.poll(fds, count, timeout);
    if (is_main_thread()) {
        t.started = Clock::now();
        t.cpu_started = thread_cpu();
        t.counting = true;
        t.ran.clear();
        t.first_load = t.loading > 0;
    }
    return ready;
}

}  // namespace

void install() {
    Turn& t = turn();
    if (t.poll) return;
    GMainContext* context = g_main_context_default();
    t.poll = g_main_context_get_poll_func(context);
    g_main_context_set_poll_func(context, watched_poll);
}

void running(std::string what) {
    if (!is_main_thread()) return;
    auto& ran = turn().ran;
    // A turn that ran the same thing many times names it once, and a long list says there was more.
    if (std::ranges::find(ran, what) != ran.end()) return;
    if (ran.size() < 8) ran.push_back(std::move(what));
    else if (ran.size() == 8) ran.emplace_back("more");
}

// "framework/src/window.cpp:98": the place in the tree, without the folders above it.
std::string place(const std::source_location& where) {
    std::string_view file = where.file_name();
    for (std::string_view root : {"/framework/", "/app/", "/components/", "/support/"}) {
        if (auto at = file.rfind(root); at != std::string_view::npos) {
            file.remove_prefix(at + 1);
            break;
        }
    }
    return fmt::format("{}:{}", file, where.line());
}

void first_load_begins() {
    Turn& t = turn();
    ++t.loading;
    t.first_load = true;
}

void first_load_ends() {
    Turn& t = turn();
    if (t.loading > 0) --t.loading;
    t.first_load = true;
}

}  // namespace framework::loop_watch
