#include "framework/main_thread.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "framework/loop_watch.hpp"
#include "loop_state.hpp"

namespace framework {

namespace {
std::thread::id main_thread_id = std::this_thread::get_id();
std::atomic<int> loops_turning = 0;

struct Queued {
    std::move_only_function<void()> f;
    std::source_location where;
};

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

gboolean run_once(gpointer data) {
    auto* queued = static_cast<Queued*>(data);
    loop_watch::running("queue_on_main from " + place(queued->where));
    queued->f();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<Queued*>(data); }
}  // namespace

void set_main_thread() { main_thread_id = std::this_thread::get_id(); }

LoopTurning::LoopTurning() { ++loops_turning; }
LoopTurning::~LoopTurning() { --loops_turning; }

void queue_on_main(std::move_only_function<void()> f, std::source_location where) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Queued{std::move(f), where}, destroy);
}

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id; }

bool loop_running() { return loops_turning > 0; }

}  // namespace framework
