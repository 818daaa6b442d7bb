#pragma once
// A test's stand-in for a system at its thread limit: while a RefusedThreads lives, every new thread the calling
// thread asks for is refused with EAGAIN; other threads are served as usual. Linking it in replaces
// pthread_create for the whole test program.

namespace support::testing {

class RefusedThreads {
public:
    RefusedThreads();
    ~RefusedThreads();
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;
};

}  // namespace support::testing
