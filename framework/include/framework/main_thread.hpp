#pragma once
// Work for the main thread, where the toolkit, the windows and every page delivery live.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>

#include "framework/error.hpp"

namespace framework {

// Queues f to run on the main thread's event loop and returns at once, also when called from the main thread
// itself (f then runs on a later turn of the loop, never inside the caller). It never waits, so a thread that holds
// a lock can call it without risking a deadlock with the main thread. The loop's watchdog names f by `where`.
void queue_on_main(std::move_only_function<void()> f, std::source_location where = std::source_location::current());

// True on the thread that created the application (the one that runs the event loop).
bool is_main_thread();

// Whether the main thread's event loop is turning (App::run, or a test pumping it), so queued work will run.
bool loop_running();

// Runs f on the main thread and gives its result: at once when called there; from another thread f is queued
// and the caller waits for it. The caller must hold no lock that main-thread work may take. NotRunning when the
// event loop is not turning, or stops before f ran.
template <class F>
Result<std::invoke_result_t<F&>> call_on_main(F f) {
    using T = std::invoke_result_t<F&>;
    if (is_main_thread()) {
        if constexpr (std::is_void_v<T>) {
            f();
            return {};
        } else {
            return f();
        }
    }
    if (!loop_running()) return std::unexpected(Error{Error::Kind::NotRunning, {}});
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    queue_on_main([answer, f = std::move(f)]() mutable {
        if constexpr (std::is_void_v<T>) {
            f();
            answer->set_value();
        } else {
            answer->set_value(f());
        }
    });
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (!loop_running()) return std::unexpected(Error{Error::Kind::NotRunning, {}});
    }
    if constexpr (std::is_void_v<T>) {
        future.get();
        return {};
    } else {
        return future.get();
    }
}

}  // namespace framework
