#include "brimlatch_lib/shell/crash.hpp"

#include <array>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/thread.hpp"

namespace brimlatch_lib::shell::crash {

namespace {

// Filled once by install(), read by handlers that may run inside a signal, where nothing may allocate.
char report_file[4096];
// The report's walk of the stack and its symbol lookup need room beyond the handler's own frame.
alignas(16) char signal_stack[256 * 1024];
constexpr std::array kSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void put(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void put_report(int fd, std::string_view what, void* const* frames, int count) {
    put(fd, "Brimlatch ");
    put(fd, kVersion);
    put(fd, " crashed: ");
    put(fd, what);
    put(fd, "\n\n");
    backtrace_symbols_fd(frames, count, fd);
    put(fd, "\n");
}

// Only async-signal-safe calls from here on: a fatal signal may arrive in any state of the process.

// Appends the decimal digits of n at `at`, which has room for them, and returns the end.
char* put_digits(char* at, unsigned long long n) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

// The report can hold addresses and private text, and the temporary folder is shared with other users: it goes
// only into a regular file that this user owns and that no other name leads to. A file planted at the name
// (writable by all, a hard link to another file, a link, a FIFO) is left alone, and the report goes to a new
// file beside it, "brimlatch-crash.log.{pid}.{nanoseconds}", made by this process.
int open_report() {
    int fd = ::open(report_file, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
            ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0)
            return fd;
        ::close(fd);
    }
    const std::size_t length = std::strlen(report_file);
    char name[sizeof report_file + 48];
    for (int attempt = 0; attempt < 16; ++attempt) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char* at = name + length;
        std::memcpy(name, report_file, length);
        *at++ = '.';
        at = put_digits(at, static_cast<unsigned long long>(::getpid()));
        *at++ = '.';
        at = put_digits(at, static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                                static_cast<unsigned long long>(now.tv_nsec) +
                                static_cast<unsigned long long>(attempt));
        *at = '\0';
        fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    return -1;
}

void report(std::string_view what) {
    void* frames[128];
    int count = backtrace(frames, 128);
    put_report(STDERR_FILENO, what, frames, count);
    put(STDERR_FILENO, "\n");
    if (report_file[0] == '\0' || std::strlen(report_file) + 1 > sizeof report_file - 48) return;
    int fd = open_report();
    if (fd < 0) return;
    put_report(fd, what, frames, count);
    ::close(fd);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "signal SIGSEGV (invalid memory reference)";
        case SIGBUS: return "signal SIGBUS (bus error)";
        case SIGFPE: return "signal SIGFPE (arithmetic exception)";
        case SIGILL: return "signal SIGILL (illegal instruction)";
        case SIGABRT: return "signal SIGABRT (aborted)";
    }
    return "fatal signal";
}

void on_signal(int sig) {
    report(signal_name(sig));
    // The default action then ends the process with the signal, as a crash without the hook would.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Another thread's failure ends that thread only; the report names it and the process goes on.
void on_thread_failure(std::string_view thread, std::string_view what) {
    std::string text = "thread ";
    text += thread;
    text += ": ";
    text += what;
    report(text);
}

[[noreturn]] void on_terminate() { fatal(support::describe_current_exception()); }

}  // namespace

std::filesystem::path report_path() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return dir / kReportName;
}

void install() {
    std::string path = report_path().string();
    if (path.size() < sizeof report_file) std::memcpy(report_file, path.c_str(), path.size() + 1);
    // backtrace() loads its unwinder on first use; doing that here keeps the allocation out of a signal handler.
    void* warm[1];
    backtrace(warm, 1);
    std::set_terminate(on_terminate);
    support::set_thread_failure_hook(on_thread_failure);
    // A stack overflow leaves the thread no stack to run the handler on, so it runs on one of its own.
    stack_t alternate{};
    alternate.ss_sp = signal_stack;
    alternate.ss_size = sizeof signal_stack;
    ::sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

void fatal(std::string_view what) {
    report(what);
    std::_Exit(101);
}

}  // namespace brimlatch_lib::shell::crash
