/*
 * Replaces pthread_create for the whole program so that a test can have thread starts refused with
 * EAGAIN while a RefusedThreads object lives.
 */
#include "support/testing/refused_threads.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace {
// Kept per thread: other threads can still start threads of their own meanwhile.
thread_local bool refused = false;
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the definition after this one; a plain lookup could return this function and
    // recurse.
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return refused ? EAGAIN : real(thread, attr, start, arg);
}

namespace support::testing {

RefusedThreads::RefusedThreads() { refused = true; }

RefusedThreads::~RefusedThreads() { refused = false; }

}  // namespace support::testing
