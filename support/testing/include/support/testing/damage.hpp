#pragma once
// A database file damaged as a failing disk leaves it, for the tests of what the program does with one.
#include <filesystem>

namespace support::testing {

// Overwrites one leaf page of `table` (a child of its root page, the leftmost unless told) with garbage. The table
// must hold enough rows for its root to be an interior page; a test assertion fails otherwise.
void damage_a_leaf_of(const std::filesystem::path& file, const char* table, int child = 0);

}  // namespace support::testing
