#pragma once
// The allocator keeps the pages of memory that was freed, to serve later requests; after a large piece of work
// that memory is better given back to the system.

namespace support::memory {

// Hands the allocator's free pages back to the system.
void give_back();

}  // namespace support::memory
