/*
 * Pins down the text form, the parser and the clock of hybrid stamps. A stamp is written as wall,
 * counter and node with zero-padded numbers, so comparing texts orders stamps, and parsing gives
 * back the same fields or an InvalidHlc error carrying the input. The clock tests read time from a
 * plain variable, so each expected stamp follows from the calls before it; now() and observe()
 * work on one shared state.
 */
#include "bl_core/hlc.hpp"

#include <gtest/gtest.h>

using bl_core::hlc::Clock;
using bl_core::hlc::Hlc;

TEST(Hlc, TextForm) {
    EXPECT_EQ((Hlc{1, 7, "abc"}.text()), "0000000000001-000007-abc");
    // The padding is a minimum width: a seven-digit counter is written in full, not cut.
    EXPECT_EQ((Hlc{1, 1234567, "n"}.text()), "0000000000001-1234567-n");
}

TEST(Hlc, TextOrderIsStampOrder) {
    // Padding matters at walls 6 and 40, since unpadded "40" would sort before "6". The first pair
    // shows that the counter outranks the node.
    const Hlc ordered[] = {{5, 0, "b"}, {5, 1, "a"}, {5, 10, "a"}, {6, 0, "a"}, {40, 0, "a"}, {1700000000000, 3, "a"}};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) EXPECT_LT(ordered[i].text(), ordered[i + 1].text()) << i;
}

TEST(Hlc, ParseRoundTripsAndKeepsHyphensInTheNode) {
    for (const Hlc& h : {Hlc{1, 7, "abc"}, Hlc{1700000000000, 1234567, "0190-abcd-7"}, Hlc{0, 0, " x"}}) {
        auto p = Hlc::parse(h.text());
        ASSERT_TRUE(p) << h.text();
        EXPECT_EQ(*p, h);
    }
    EXPECT_EQ(Hlc::parse("+12-+3-n")->wall, 12u);
}

TEST(Hlc, ParseRejectsMalformedTextsWithTheWholeText) {
    // 18446744073709551616 is 2^64 and 4294967296 is 2^32, each one past what its field can hold.
    const char* bad[] = {"abc",
                         "1-2",
                         "1-2-",
                         "-2-n",
                         "1--n",
                         "x-2-n",
                         "1-y-n",
                         "18446744073709551616-0-n",
                         "1-4294967296-n",
                         " 1-2-n",
                         "1 -2-n",
                         "1- 2-n",
                         "-1-2-n",
                         "1-+-n",
                         "++1-2-n"};
    for (const char* text : bad) {
        auto p = Hlc::parse(text);
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error().kind, bl_core::Error::Kind::InvalidHlc);
        EXPECT_EQ(p.error().detail, text);
    }
}

namespace {
struct FakeTime {
    std::uint64_t ms = 1000;
    // The lambda holds this object's address, so a copied FakeTime would have a clock that still
    // reads the first one's ms.
    Clock clock{"me", [this] { return ms; }};
};
}  // namespace

TEST(Clock, SameMillisecondCountsUp) {
    FakeTime t;
    auto a = t.clock.now();
    auto b = t.clock.now();
    EXPECT_EQ(a, (Hlc{1000, 0, "me"}));
    EXPECT_EQ(b, (Hlc{1000, 1, "me"}));
}

TEST(Clock, TimeRunningBackKeepsTheLastWall) {
    FakeTime t;
    t.clock.now();
    t.ms = 0;
    EXPECT_EQ(t.clock.now(), (Hlc{1000, 1, "me"}));
    EXPECT_EQ(t.clock.now(), (Hlc{1000, 2, "me"}));
}

TEST(Clock, ObserveRules) {
    struct Case {
        std::uint64_t pt;
        Hlc remote;
        Hlc next;
        const char* why;
    };
    // State before each observe: (1000, 5), from five ticks at time 1000.
    const Case cases[] = {
        {1000, {5000, 3, "r"}, {5000, 5, "me"}, "remote ahead of all: rc + 2 after now"},
        {1000, {900, 9, "r"}, {1000, 7, "me"}, "remote older: local counter + 1"},
        {1000, {1000, 9, "r"}, {1000, 11, "me"}, "same wall: max counter + 1"},
        {2000, {1500, 9, "r"}, {2000, 1, "me"}, "wall clock newest: 0"},
        {2000, {2000, 9, "r"}, {2000, 11, "me"}, "remote equals wall clock: rc + 1"},
    };
    for (const auto& c : cases) {
        FakeTime t;
        // The first call gives counter 0, so six calls end at 5.
        for (int i = 0; i < 6; ++i) t.clock.now();
        t.ms = c.pt;
        t.clock.observe(c.remote);
        // First case: observe takes wall 5000 with counter 3 + 1 = 4, then now() still sees time
        // 1000, keeps 5000 and gives 5.
        EXPECT_EQ(t.clock.now(), c.next) << c.why;
    }
}

TEST(Clock, SystemTimeIsNow) {
    auto ms = bl_core::now_ms();
    EXPECT_GT(ms, 1700000000000);
}
