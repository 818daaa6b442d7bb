#pragma once
// The asynchronous runtime: a worker pool for asynchronous commands and a blocking pool for work that waits on
// disks, child processes or the network. Neither pool ever runs page or toolkit work; results go back to the main
// thread with queue_on_main().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/channel.hpp"

namespace framework {

// A pool of named threads that grows by one thread whenever a task arrives and every thread is busy, up to its
// limit; beyond the limit tasks wait in order. Threads live until the pool ends, or until a task of theirs throws:
// that ends the thread alone, and the pool starts another for the tasks that wait. Growing on demand keeps a
// worker that waits for the blocking pool from starving the tasks queued behind it.
class Pool {
public:
    // thread_init runs first on every new thread of the pool; `stop` is every thread's stop signal.
    Pool(std::string thread_name, std::size_t max_threads, std::function<void()> thread_init = {},
         support::StopSignal stop = {});
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Runs the tasks already queued, then joins every thread.
    ~Pool();

    // Takes no task from now on; the queued ones still run.
    void close();
    // Closes, then joins every thread that ends by the deadline: false when one is left behind, still running.
    bool join_until(std::chrono::steady_clock::time_point deadline);

    // Queues the task, or says why it is dropped unrun: the pool is shutting down, or it needed a thread and the
    // system refused one.
    support::Outcome<void> submit(std::move_only_function<void()> task);
    // The threads that are running.
    std::size_t threads() const;

private:
    void work();
    support::Outcome<void> start_thread();  // mutex_ held

    std::string name_;
    std::size_t max_;
    std::function<void()> init_;
    support::StopSignal stop_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool closing_ = false;
    // Every thread started, the ended ones included; the destructor joins them all.
    std::vector<support::NamedThread> threads_;
};

// Why a blocking task did not yield its value.
struct TaskFailure {
    std::string message;  // "task panicked: ...", "task was cancelled"
};

class Runtime {
public:
    explicit Runtime(std::size_t workers = 16, std::size_t blocking_threads = 64);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // Runs the task on a worker, or says why it is dropped unrun (shutting down, or a thread refused).
    support::Outcome<void> spawn(std::move_only_function<void()> task);

    // Raises the stop signal of every task, so their waits and transfers end, and takes no new task; the queued
    // ones still run. For quitting: join_until then waits for them.
    void stop();
    // False when a thread has not ended by the deadline and is left behind.
    bool join_until(std::chrono::steady_clock::time_point deadline);

    // Runs f on the blocking pool and waits for its value. A throw inside f, or a task the pool dropped (it is
    // shutting down, or the system refused it a thread), becomes a TaskFailure. Call it from a worker or any thread but the main one.
    template <class F>
    auto blocking(F f) -> std::expected<std::invoke_result_t<F>, TaskFailure> {
        using R = std::invoke_result_t<F>;
        struct Slot {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            std::expected<std::conditional_t<std::is_void_v<R>, std::monostate, R>, TaskFailure> value =
                std::unexpected(TaskFailure{"task was cancelled"});
        };
        auto slot = std::make_shared<Slot>();
        // The slot is marked finished from the destructor of this guard, so a task dropped unrun by a closing pool
        // still wakes the waiter (with the cancelled failure).
        struct Finish {
            std::shared_ptr<Slot> slot;
            ~Finish() {
                if (!slot) return;
                {
                    std::lock_guard lock(slot->mutex);
                    slot->finished = true;
                }
                slot->done.notify_all();
            }
        };
        auto finish = std::make_shared<Finish>();
        finish->slot = slot;
        auto queued = blocking_.submit([f = std::move(f), finish]() mutable {
            auto& s = *finish->slot;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    s.value = std::monostate{};
                } else {
                    s.value = f();
                }
            } catch (const std::exception& e) {
                s.value = std::unexpected(TaskFailure{std::string("task panicked: ") + e.what()});
            } catch (...) {
                s.value = std::unexpected(TaskFailure{"task panicked"});
            }
        });
        finish.reset();
        if (!queued) return std::unexpected(TaskFailure{std::move(queued.error())});
        std::unique_lock lock(slot->mutex);
        slot->done.wait(lock, [&] { return slot->finished; });
        if (!slot->value) return std::unexpected(slot->value.error());
        if constexpr (std::is_void_v<R>) return {};
        else return std::move(*slot->value);
    }

    // The runtime whose worker or blocking thread is running the caller, or nullptr elsewhere.
    static Runtime* current();

private:
    support::StopSignal stop_;
    // Declared in this order so that the workers end first: a worker may still wait on a blocking task, which the
    // blocking pool, still alive, finishes.
    Pool blocking_;
    Pool workers_;
};

}  // namespace framework
