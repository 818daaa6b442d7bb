// Preloaded into the program by the start-up tests of a quit that meets a service thread held inside a system call.
// The first open of the file named by BL_STALL_FILE (the end of its path), or the first write to it when
// BL_STALL_CALL is "pwrite64", by the thread named BL_STALL_THREAD never returns: it marks the file BL_STALL_MARK,
// then waits in the kernel for good. Every other call, of that thread too, is served as usual. The program is the
// one that ships, unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::atomic<bool> stalled{false};

bool is_the_one(std::string_view call, const char* path) {
    const char* thread = std::getenv("BL_STALL_THREAD");
    const char* file = std::getenv("BL_STALL_FILE");
    const char* stalled_call = std::getenv("BL_STALL_CALL");
    if (thread == nullptr || file == nullptr || path == nullptr) return false;
    if (call != (stalled_call != nullptr ? std::string_view(stalled_call) : std::string_view("open"))) return false;
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || std::strcmp(name, thread) != 0) return false;
    return std::string_view(path).ends_with(file) && !stalled.exchange(true);
}

[[noreturn]] void stall(int (*open_file)(const char*, int, ...)) {
    if (const char* mark = std::getenv("BL_STALL_MARK")) ::close(open_file(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (;;) ::pause();
}

using Open = int (*)(const char*, int, ...);
Open real_open() {
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    return real;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (is_the_one("open", path)) stall(real_open());
    return real_open()(path, flags, mode);
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
    using Write = ssize_t (*)(int, const void*, size_t, off_t);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pwrite64"));
    char path[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), path, sizeof path - 1) > 0 && is_the_one("pwrite64", path)) stall(real_open());
    return real(fd, bytes, size, offset);
}
