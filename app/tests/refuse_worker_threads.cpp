// Preloaded into the program by ui/e2e/service-thread.mjs. A runtime worker ("bl-worker") that asks for a new
// thread is refused, as the system refuses one once a thread limit is reached; every other thread is served as
// usual. The program is the one that ships, unchanged: only its surroundings fail.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "bl-worker") == 0)
        return EAGAIN;
    return real(thread, attr, start, arg);
}
