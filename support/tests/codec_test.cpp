#include "support/codec.hpp"

#include <gtest/gtest.h>

using support::codec::hex;
using support::codec::unhex;

TEST(Hex, RoundTripAndStrictness) {
    const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
    EXPECT_EQ(hex(bytes), "00abff");
    EXPECT_EQ(*unhex("00abff"), bytes);
    EXPECT_EQ(*unhex("00ABFF"), bytes);
    for (const char* bad : {"0", "0g", "00 ab", " 00", "00:ab"}) EXPECT_FALSE(unhex(bad)) << bad;
    EXPECT_TRUE(unhex("")->empty());
}
