#include "support/thread.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "support/channel.hpp"
#include "support/testing/eventually.hpp"

namespace {

struct Failure {
    std::string thread, what;
    bool unwound;  // the body's locals were gone when the hook ran
};

std::mutex failures_mutex;
std::vector<Failure> failures;
bool body_alive = false;

void record(std::string_view thread, std::string_view what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back({std::string(thread), std::string(what), !body_alive});
}

struct Alive {
    Alive() { body_alive = true; }
    ~Alive() { body_alive = false; }
};

TEST(ThreadRoot, AnEscapingExceptionEndsOnlyItsThread) {
    std::ostringstream lines;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));
    support::set_thread_failure_hook(record);

    struct Case {
        std::string name;
        std::function<void()> body;
        std::vector<std::string> hooked;  // "thread: what"; empty when the body ends normally
    };
    const Case cases[] = {
        {"bl-sample",
         [] {
             Alive a;
             throw std::runtime_error("the disk is on fire");
         },
         {"bl-sample: uncaught exception of type std::runtime_error: the disk is on fire"}},
        {"bl-number",
         [] {
             Alive a;
             throw 42;
         },
         {"bl-number: uncaught exception of type int"}},
        {"bl-a-rather-long-name",
         [] { throw std::logic_error("x"); },
         {"bl-a-rather-lon: uncaught exception of type std::logic_error: x"}},
        {"bl-quiet", [] { Alive a; }, {}},
    };
    for (const auto& c : cases) {
        failures.clear();
        support::NamedThread(c.name, c.body).join();
        std::vector<std::string> hooked;
        for (const auto& f : failures) {
            hooked.push_back(f.thread + ": " + f.what);
            EXPECT_TRUE(f.unwound) << c.name;
        }
        EXPECT_EQ(hooked, c.hooked) << c.name;
    }
    support::set_thread_failure_hook(nullptr);
    spdlog::set_default_logger(previous);
    EXPECT_NE(lines.str().find("thread ended by an uncaught exception thread=bl-sample error=\"uncaught exception of "
                               "type std::runtime_error: the disk is on fire\""),
              std::string::npos)
        << lines.str();
    EXPECT_EQ(lines.str().find("bl-quiet"), std::string::npos) << lines.str();
}

TEST(ThreadRoot, DescribesTheExceptionBeingHandled) {
    EXPECT_EQ(support::describe_current_exception(), "terminate called without an active exception");
    try {
        throw std::out_of_range("index 7");
    } catch (...) {
        EXPECT_EQ(support::describe_current_exception(), "uncaught exception of type std::out_of_range: index 7");
    }
}

}  // namespace

// The body hears what was sent before the stop, then the closed channel; its own stop signal is the one stop()
// raised, so a request it ran would end too. Nothing sent after the stop reaches it.
TEST(ServiceThread, StopEndsTheWaitOnceAndTheDestructorJoins) {
    std::vector<int> heard;
    bool signalled = false;
    {
        auto started = support::ServiceThread<int>::start("bl-sample", [&](support::Channel<int>& channel) {
            for (;;) {
                auto next = channel.recv();
                if (std::holds_alternative<support::Closed>(next)) break;
                heard.push_back(std::get<int>(next));
            }
            signalled = support::thread_stop().stopped();
        });
        ASSERT_TRUE(started);
        auto& service = **started;
        EXPECT_TRUE(service.send(1));
        service.stop();
        service.stop();
        EXPECT_TRUE(service.stopped());
        EXPECT_FALSE(service.send(2));
    }
    EXPECT_EQ(heard, std::vector<int>{1});
    EXPECT_TRUE(signalled);
}

// A body that waits on its stop signal rather than the channel (a request, a child process) is woken by the
// destructor alone, and the destructor returns only once the body has done what it does after waking.
TEST(ServiceThread, TheDestructorRaisesTheStopSignalAndWaitsForTheBody) {
    constexpr std::size_t kAfterWaking = 100000;
    bool woken = false;
    std::vector<std::size_t> done;
    {
        auto service = support::ServiceThread<int>::start("bl-sample", [&](support::Channel<int>&) {
            woken = support::thread_stop().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
            for (std::size_t i = 0; i < kAfterWaking; ++i) done.push_back(i);
        });
        ASSERT_TRUE(service);
    }
    EXPECT_TRUE(woken);
    EXPECT_EQ(done.size(), kAfterWaking);
}

// A slot drops what is sent while no thread runs; a second start ends the first thread before the second hears
// anything, and a stop waits for the body it ends.
TEST(ServiceSlot, SendsReachOnlyTheRunningThreadAndAStartEndsTheOneBefore) {
    std::mutex mutex;
    std::vector<std::string> heard;
    auto body = [&](std::string name) {
        return [&, name](support::Channel<int>& channel) {
            for (;;) {
                auto next = channel.recv();
                std::lock_guard lock(mutex);
                if (std::holds_alternative<support::Closed>(next)) {
                    heard.push_back(name + " closed");
                    return;
                }
                heard.push_back(name + " " + std::to_string(std::get<int>(next)));
            }
        };
    };
    support::ServiceSlot<int> slot;
    EXPECT_FALSE(slot.send(0));
    slot.start("bl-first", body("first"));
    EXPECT_TRUE(slot.send(1));
    slot.start("bl-second", body("second"));
    EXPECT_TRUE(slot.send(2));
    slot.stop();
    EXPECT_FALSE(slot.send(3));
    slot.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "first closed", "second 2", "second closed"}));
}

// A start that must wait for the thread before it to end waits outside the slot's lock: a send meanwhile is
// answered at once (no thread runs then) instead of waiting for that thread's body.
TEST(ServiceSlot, ASendWhileAStartWaitsForTheThreadBeforeIsAnsweredAtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false, let_go = false;
    support::ServiceSlot<int> slot;
    slot.start("bl-first", [&](support::Channel<int>& channel) {
        while (!std::holds_alternative<support::Closed>(channel.recv())) {
        }
        std::unique_lock lock(mutex);
        closing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
    });
    std::thread starter([&] {
        slot.start("bl-second", [](support::Channel<int>& channel) {
            while (!std::holds_alternative<support::Closed>(channel.recv())) {
            }
        });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return closing; }));
    }
    std::atomic<bool> answered = false, taken = true;
    std::thread sender([&] {
        taken = slot.send(1);
        answered = true;
    });
    EXPECT_TRUE(support::testing::eventually([&] { return answered.load(); }));
    EXPECT_FALSE(taken);
    {
        std::lock_guard lock(mutex);
        let_go = true;
    }
    changed.notify_all();
    starter.join();
    sender.join();
    EXPECT_TRUE(slot.send(2));
}

// A part started later may use one started earlier, so it stops first and is let go first; a stop asked for from
// two threads stops each part once.
TEST(StopOrder, APartStartedLaterStopsEarlierAndOnce) {
    std::mutex mutex;
    std::vector<std::string> steps;
    auto note = [&](std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    };
    struct Part {
        Part(std::function<void(std::string)> n, std::string nm) : note(std::move(n)), name(std::move(nm)) {}
        std::function<void(std::string)> note;
        std::string name;
        void stop() { note("stop " + name); }
        ~Part() { note("drop " + name); }
    };
    {
        support::StopOrder order;
        for (std::string name : {"db", "sync", "runtimes"}) order.own(name, std::make_shared<Part>(note, name));
        std::thread other([&] { order.stop(); });
        order.stop();
        other.join();
        EXPECT_EQ(order.stopping(), "");
    }
    const std::vector<std::string> expected = {"stop runtimes", "stop sync", "stop db",
                                               "drop runtimes", "drop sync", "drop db"};
    EXPECT_EQ(steps, expected);
}

namespace {

// The system's answer to the next thread starts of this test program: the next `refusals` starts get `refusal`.
std::atomic<int> refusals{0};
std::atomic<int> refusal{0};
std::atomic<int> asks{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refusals.load() > 0) {
        ++asks;
        if (refusals.fetch_sub(1) > 0) return refusal.load();
    }
    return real(thread, attr, start, arg);
}

namespace {

struct Refused {
    const char* name;
    int refusals;
    int refusal;
    bool started;
    int asks;  // the refused starts the system was asked for
};

class ThreadStart : public ::testing::TestWithParam<Refused> {};

TEST_P(ThreadStart, AsksAgainOnlyWhileTheRefusalMayPass) {
    const Refused c = GetParam();
    asks = 0;
    refusal = c.refusal;
    refusals = c.refusals;
    std::atomic<bool> ran{false};
    try {
        support::NamedThread thread("bl-test", [&] { ran = true; });
        thread.join();
        EXPECT_TRUE(c.started);
        EXPECT_TRUE(ran.load());
    } catch (const std::system_error& e) {
        EXPECT_FALSE(c.started);
        EXPECT_EQ(e.code().value(), c.refusal);
    }
    refusals = 0;
    if (c.asks >= 0) {
        EXPECT_EQ(asks.load(), c.asks);
    } else {
        EXPECT_GT(asks.load(), 3);  // asked again until its patience ran out
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, ThreadStart,
                         ::testing::Values(Refused{"AShortageThatPasses", 3, EAGAIN, true, 3},
                                           Refused{"AShortageThatLasts", 1 << 20, EAGAIN, false, -1},
                                           Refused{"NoShortageIsThrownAtOnce", 1 << 20, EPERM, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
