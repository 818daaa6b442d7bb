/*
 * Checks that new ids are version 7 UUID texts that sort by creation time, and that derived ids
 * depend on their parts, the order of these and the borders between them.
 */
#include "bl_core/ids.hpp"

#include <gtest/gtest.h>

#include <thread>

using bl_core::ids::derived_id;
using bl_core::ids::new_id;

TEST(NewId, Version7AndTimeOrdered) {
    std::string previous = new_id();
    for (int i = 0; i < 3; ++i) {
        // Moves on to a later millisecond, so the order of the texts rests on their time prefix.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::string next = new_id();
        EXPECT_EQ(next.size(), 36u);
        EXPECT_EQ(next[14], '7');
        // The variant's top bits are 10, which leaves 8, 9, a or b as the digit.
        EXPECT_TRUE(next[19] == '8' || next[19] == '9' || next[19] == 'a' || next[19] == 'b');
        EXPECT_LT(previous, next);
        previous = next;
    }
}

TEST(DerivedId, KnownVersion5Values) {
    // Reference values computed with Python's uuid.uuid5(uuid.NAMESPACE_OID, name).
    EXPECT_EQ(derived_id({"a"}), "d720e32d-4765-5177-b65b-42dd7f6e6445");
    EXPECT_EQ(derived_id({"a", "b"}), "ff85b9c8-8823-5aac-96d4-d31ac25200bd");
    EXPECT_EQ(derived_id({}), "0a68eb57-c88a-5f34-9e9d-27f85e68af4f");
}

TEST(DerivedId, PartsAreSeparated) {
    EXPECT_NE(derived_id({"a", "b"}), derived_id({"b", "a"}));
    EXPECT_NE(derived_id({"a", "b"}), derived_id({"ab"}));
    EXPECT_EQ(derived_id({"a", "b"}), derived_id({"a", "b"}));
}
