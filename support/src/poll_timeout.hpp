#pragma once
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "support/fd.hpp"

namespace support {

// Milliseconds for poll(2) until the deadline, rounded up so that a wait never ends just before it; -1 for a
// deadline that is effectively never.
inline int poll_timeout(Deadline deadline) {
    if (deadline == Deadline::max()) return -1;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

}  // namespace support
