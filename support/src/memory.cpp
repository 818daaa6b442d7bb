/*
 * Asks glibc's allocator to return free heap memory to the system.
 */
#include "support/memory.hpp"

#include <malloc.h>

namespace support::memory {

void give_back() { malloc_trim(0); }

}  // namespace support::memory
