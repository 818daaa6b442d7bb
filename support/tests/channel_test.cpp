/*
 * Covers passing values between threads and ending threads: what a receiver sees at a deadline or
 * after a close, how a named thread is joined or left behind, and how copies of a stop signal act
 * as one. Hour-long waits stand where only a signal should end them, so a lost signal shows as a
 * failure at the shorter deadline.
 */
#include "support/channel.hpp"
#include "support/thread.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Channel, DeadlinePassesWithoutAValue) {
    support::Channel<int> ch;
    auto r = ch.recv_until(std::chrono::steady_clock::now() + 5ms);
    EXPECT_TRUE(std::holds_alternative<support::TimedOut>(r));
}

TEST(Channel, CloseWakesAWaitingReceiverAfterQueuedValues) {
    support::Channel<int> ch;
    ch.send(7);
    support::NamedThread closer("bl-test", [&] { ch.close(); });
    // The join makes sure that the channel is closed before the first recv(). The queued 7 still
    // comes out, and only then does the receiver learn of the close.
    closer.join();
    auto first = ch.recv();
    ASSERT_TRUE(std::holds_alternative<int>(first));
    EXPECT_EQ(std::get<int>(first), 7);
    EXPECT_TRUE(std::holds_alternative<support::Closed>(ch.recv()));
    EXPECT_FALSE(ch.send(8));
}

TEST(NamedThread, CarriesItsName) {
    std::string seen;
    {
        // The thread's object ends with this block, before `seen` is read, so the body must have
        // finished by then. Linux thread names fit in 16 bytes with their NUL.
        support::NamedThread t("bl-sample", [&] {
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen = buf;
        });
    }
    EXPECT_EQ(seen, "bl-sample");
}

// A body that ends at its stop is joined; one that does not is left behind at the deadline, and the owner goes
// on without waiting for it.
TEST(NamedThread, JoinUntilJoinsAStoppedBodyAndLeavesAStuckOneBehind) {
    support::StopSignal stop;
    support::NamedThread stops(
        "bl-stops", [] { support::thread_stop().wait_until(std::chrono::steady_clock::now() + 1h); }, stop);
    stop.stop();
    EXPECT_TRUE(stops.join_until(std::chrono::steady_clock::now() + 30s));
    EXPECT_FALSE(stops.joinable());

    // Shared by pointer and not by reference: the body is left running past join_until() and could
    // still use the signal after this test's variables are gone.
    auto release = std::make_shared<support::StopSignal>();
    support::StopSignal stuck_stop;
    support::NamedThread stuck(
        "bl-stuck", [release] { release->wait_until(std::chrono::steady_clock::now() + 1h); }, stuck_stop);
    stuck_stop.stop();
    EXPECT_FALSE(stuck.join_until(std::chrono::steady_clock::now() + 100ms));
    // A thread left behind is no longer owned, so its object can be destroyed without waiting for
    // it.
    EXPECT_FALSE(stuck.joinable());
    // Lets the thread left behind end now instead of after an hour.
    release->stop();
}

TEST(StopSignal, RaisedOnceForEveryCopyAndEndsAWait) {
    support::StopSignal signal;
    const support::StopSignal copy = signal;
    EXPECT_FALSE(copy.wait_until(std::chrono::steady_clock::now() + 10ms));
    std::thread raiser([signal] { signal.stop(); });
    EXPECT_TRUE(copy.wait_until(std::chrono::steady_clock::now() + 30s));
    raiser.join();
    // A second stop is allowed and changes nothing.
    signal.stop();
    EXPECT_TRUE(copy.stopped());
    // A signal made separately shares no state with the one raised above.
    EXPECT_FALSE(support::StopSignal().stopped());
}
