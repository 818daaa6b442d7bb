#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"
#include "support/testing/refused_threads.hpp"

namespace {

using framework::Runtime;

TEST(Runtime, BlockingReturnsTheValue) {
    Runtime rt(2, 2);
    auto r = rt.blocking([] { return 7; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
    auto v = rt.blocking([] {});
    EXPECT_TRUE(v.has_value());
}

TEST(Runtime, BlockingTurnsAThrowIntoAFailure) {
    Runtime rt(2, 2);
    auto r = rt.blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "task panicked: disk on fire");
}

TEST(Runtime, WorkersKnowTheirRuntime) {
    Runtime rt(2, 2);
    EXPECT_EQ(Runtime::current(), nullptr);
    std::atomic<Runtime*> seen_worker = nullptr, seen_blocking = nullptr;
    std::latch done(1);
    rt.spawn([&] {
        seen_worker = Runtime::current();
        (void)Runtime::current()->blocking([&] { seen_blocking = Runtime::current(); });
        done.count_down();
    });
    done.wait();
    EXPECT_EQ(seen_worker.load(), &rt);
    EXPECT_EQ(seen_blocking.load(), &rt);
}

// Workers that all wait on the blocking pool must not keep a later task from running: each of these tasks only
// ends once every one of them has started.
TEST(Runtime, WaitingWorkersDoNotStarveOthers) {
    constexpr int n = 6;
    Runtime rt(n, n);
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool released = false;  // lets stuck tasks end, so that a failing run still shuts down
    support::Channel<int> finished;
    for (int i = 0; i < n; ++i) {
        rt.spawn([&] {
            {
                std::lock_guard lock(mutex);
                ++started;
            }
            changed.notify_all();
            (void)Runtime::current()->blocking([&] {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return started == n || released; });
            });
            finished.send(1);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int done = 0;
    while (done < n && std::holds_alternative<int>(finished.recv_until(deadline))) ++done;
    EXPECT_EQ(done, n) << "tasks were starved";
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
}

std::mutex failed_mutex;
std::vector<std::string> failed_threads;
void record_failure(std::string_view thread, std::string_view) {
    std::lock_guard lock(failed_mutex);
    failed_threads.emplace_back(thread);
}

// A task that throws ends its worker; the tasks after it still run, on a worker started in its place.
TEST(Runtime, AThrowingTaskEndsOnlyItsWorker) {
    support::set_thread_failure_hook(record_failure);
    support::Channel<std::string> ran;
    {
        Runtime rt(1, 1);
        rt.spawn([] { throw std::runtime_error("worker on fire"); });
        for (int i = 0; i < 3; ++i) {
            rt.spawn([&ran, i] {
                auto inner = Runtime::current()->blocking([i] { return i * 10; });
                ran.send(fmt::format("{}:{}", i, inner ? *inner : -1));
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (const char* expect : {"0:0", "1:10", "2:20"}) {
            auto got = ran.recv_until(deadline);
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << "no task ran after the failing one";
            EXPECT_EQ(std::get<std::string>(got), expect);
        }
    }
    support::set_thread_failure_hook(nullptr);
    EXPECT_EQ(failed_threads, (std::vector<std::string>{"bl-worker"}));
}

// A pool that needs a thread the system refuses says so to its caller, and the task is dropped unrun: a worker
// asking for a blocking thread gets the refusal as its task's failure, a caller as spawn's answer. Once threads
// are to be had again, tasks run.
TEST(Runtime, AThreadTheSystemRefusesIsAnAnswerNotAThrow) {
    const std::string refusal = "the system refused a new thread: Resource temporarily unavailable";
    Runtime rt(2, 2);
    support::Channel<std::string> heard;
    ASSERT_TRUE(rt.spawn([&] {
        bool ran = false;
        auto inner = [&] {
            support::testing::RefusedThreads no_threads;
            return Runtime::current()->blocking([&] { ran = true; });
        }();
        heard.send(inner ? "ran" : inner.error().message + (ran ? " (ran)" : ""));
    }));
    auto got = heard.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << "the worker never answered";
    EXPECT_EQ(std::get<std::string>(got), refusal);

    // A runtime with no thread yet needs one for its first task.
    Runtime fresh(1, 1);
    bool ran = false;
    auto refused = [&] {
        support::testing::RefusedThreads no_threads;
        return fresh.spawn([&] { ran = true; });
    }();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    auto after = fresh.blocking([] { return 5; });
    EXPECT_TRUE(after && *after == 5);
    ASSERT_TRUE(fresh.spawn([&] { heard.send("later"); }));
    got = heard.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(std::holds_alternative<std::string>(got) && std::get<std::string>(got) == "later");
    EXPECT_FALSE(ran);
}

TEST(Runtime, QueuedTasksRunBeforeShutdown) {
    std::atomic<int> ran = 0;
    {
        Runtime rt(1, 1);
        for (int i = 0; i < 50; ++i) rt.spawn([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

// Quitting: the tasks see the stop, those that end are joined, and one that waits on something outside is left
// behind at the deadline while the runtime can still be given up.
TEST(Runtime, StopReachesEveryTaskAndJoinLeavesAStuckOneBehind) {
    auto stuck = std::make_shared<support::StopSignal>();
    auto rt = std::make_unique<Runtime>(3, 2);
    std::atomic<int> stopped = 0;
    std::latch started(3);
    for (int i = 0; i < 2; ++i) {
        rt->spawn([&] {
            auto done = Runtime::current()->blocking([&] {
                started.count_down();
                if (support::thread_stop().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
                    ++stopped;
            });
            (void)done;
        });
    }
    rt->spawn([&, stuck] {
        started.count_down();
        stuck->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    started.wait();
    rt->stop();
    EXPECT_FALSE(rt->spawn([] {})) << "no task is taken once stopped";
    EXPECT_FALSE(rt->join_until(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
    EXPECT_EQ(stopped.load(), 2);
    stuck->stop();
    // Kept, as the ending program keeps it: the thread left behind may still be using its pool.
    static Runtime* left_behind = rt.release();
    (void)left_behind;
}

}  // namespace
