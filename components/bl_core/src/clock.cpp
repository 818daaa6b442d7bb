/*
 * Reads the system clock as whole milliseconds since its epoch, giving 0 for earlier times.
 */
#include "bl_core/clock.hpp"

#include <chrono>

namespace bl_core {

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace bl_core
