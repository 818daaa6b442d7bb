/*
 * Keeps track of which thread is the main one and whether its loop is turning, and moves work onto
 * it. queue_on_main() wraps a function in a Queued record, which the default main context runs
 * once and then frees.
 */
#include "framework/main_thread.hpp"

#include <atomic>
#include <thread>

#include <glib.h>

#include "framework/loop_watch.hpp"
#include "loop_state.hpp"

namespace framework {

namespace {
std::thread::id main_thread_id = std::this_thread::get_id();
// A count and not a flag, so that the end of a nested loop leaves the outer one still counted.
std::atomic<int> loops_turning = 0;

struct Queued {
    std::move_only_function<void()> f;
    std::source_location where;
};

gboolean run_once(gpointer data) {
    auto* queued = static_cast<Queued*>(data);
    loop_watch::running("queue_on_main from " + loop_watch::place(queued->where));
    queued->f();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<Queued*>(data); }
}  // namespace

void set_main_thread() { main_thread_id = std::this_thread::get_id(); }

LoopTurning::LoopTurning() { ++loops_turning; }
LoopTurning::~LoopTurning() { --loops_turning; }

void queue_on_main(std::move_only_function<void()> f, std::source_location where) {
    // Default priority, above the usual idle one, so that steady event traffic does not hold the
    // work back.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Queued{std::move(f), where}, destroy);
}

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id; }

bool loop_running() { return loops_turning > 0; }

}  // namespace framework
