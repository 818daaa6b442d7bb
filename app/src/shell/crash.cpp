#include "brimlatch_lib/shell/crash.hpp"

#include <array>
#include <csignal>
#include <cstring>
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
void report(std::string_view what) {
    void* frames[128];
    int count = backtrace(frames, 128);
    put_report(STDERR_FILENO, what, frames, count);
    put(STDERR_FILENO, "\n");
    if (report_file[0] == '\0') return;
    // The temporary folder is shared with other users: a link planted at the name is never followed, and the
    // report, which may hold private text, is readable by its owner only.
    int fd = ::open(report_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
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
    for (int sig : kSignals) std::signal(sig, on_signal);
}

void fatal(std::string_view what) {
    report(what);
    std::_Exit(101);
}

}  // namespace brimlatch_lib::shell::crash
