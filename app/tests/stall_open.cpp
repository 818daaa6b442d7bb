// Preloaded into the program by the start-up test of a quit that meets a service thread held inside a system call.
// The first open of the file named by BL_STALL_FILE (the end of its path) by the thread named BL_STALL_THREAD
// never returns: it marks the file BL_STALL_MARK, then waits in the kernel for good. Every other open, of that
// thread too, is served as usual. The program is the one that ships, unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

std::atomic<bool> stalled{false};

bool is_the_one(const char* path) {
    const char* thread = std::getenv("BL_STALL_THREAD");
    const char* file = std::getenv("BL_STALL_FILE");
    if (thread == nullptr || file == nullptr || path == nullptr) return false;
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || std::strcmp(name, thread) != 0) return false;
    return std::string_view(path).ends_with(file) && !stalled.exchange(true);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (is_the_one(path)) {
        if (const char* mark = std::getenv("BL_STALL_MARK")) ::close(real(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        for (;;) ::pause();
    }
    return real(path, flags, mode);
}
