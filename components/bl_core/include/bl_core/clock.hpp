#pragma once
// The wall clock every part of the program stamps with: rows, replies, menus and hand-overs read the same one.
#include <cstdint>

namespace bl_core {

// Current Unix time in whole milliseconds; 0 before the epoch.
std::int64_t now_ms();

}  // namespace bl_core
