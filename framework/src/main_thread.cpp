#include "framework/main_thread.hpp"

#include <atomic>
#include <thread>

#include <glib.h>

#include "loop_state.hpp"

namespace framework {

namespace {
std::thread::id main_thread_id = std::this_thread::get_id();
std::atomic<int> loops_turning = 0;

gboolean run_once(gpointer data) {
    (*static_cast<std::move_only_function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }
}  // namespace

void set_main_thread() { main_thread_id = std::this_thread::get_id(); }

LoopTurning::LoopTurning() { ++loops_turning; }
LoopTurning::~LoopTurning() { --loops_turning; }

void on_main(std::move_only_function<void()> f) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::move_only_function<void()>(std::move(f)), destroy);
}

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id; }

bool loop_running() { return loops_turning > 0; }

}  // namespace framework
