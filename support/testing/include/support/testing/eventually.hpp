#pragma once
// Waiting in a test for something another thread or process does, without a fixed sleep.
#include <chrono>
#include <thread>

namespace support::testing {

using Deadline = std::chrono::steady_clock::time_point;

// Asks `condition` again and again, a few milliseconds apart, until it holds or the deadline passes; whether it
// held. It is asked once more at the deadline, so a condition that became true just then still counts.
template <class F>
bool eventually(F&& condition, Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10)) {
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The deadline `patience` from now.
inline Deadline within(std::chrono::steady_clock::duration patience) {
    return std::chrono::steady_clock::now() + patience;
}

}  // namespace support::testing
