#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "framework/runtime.hpp"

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
    std::latch all_started(n);
    std::latch finished(n);
    for (int i = 0; i < n; ++i) {
        rt.spawn([&] {
            all_started.count_down();
            (void)Runtime::current()->blocking([&] { all_started.wait(); });
            finished.count_down();
        });
    }
    finished.wait();
    SUCCEED();
}

TEST(Runtime, QueuedTasksRunBeforeShutdown) {
    std::atomic<int> ran = 0;
    {
        Runtime rt(1, 1);
        for (int i = 0; i < 50; ++i) rt.spawn([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
