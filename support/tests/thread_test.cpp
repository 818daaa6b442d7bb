#include "support/thread.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/channel.hpp"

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
        {"bl-sample", [] { Alive a; throw std::runtime_error("the disk is on fire"); },
         {"bl-sample: uncaught exception of type std::runtime_error: the disk is on fire"}},
        {"bl-number", [] { Alive a; throw 42; }, {"bl-number: uncaught exception of type int"}},
        {"bl-a-rather-long-name", [] { throw std::logic_error("x"); },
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
