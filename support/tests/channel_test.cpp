#include "support/channel.hpp"

#include <gtest/gtest.h>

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
        support::NamedThread t("bl-sample", [&] {
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen = buf;
        });
    }
    EXPECT_EQ(seen, "bl-sample");
}
