#pragma once
// Child processes: start a program from an argument list (never a shell string), read its output pipes with a
// deadline, signal it or its process group, and wait for it with a deadline. Every descriptor this layer opens is
// close-on-exec, and a child starts with only its three standard streams open, so one child never inherits
// another's pipes.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/channel.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"

namespace support::process {

// A failed system call: what was being done (a program name, "poll", ...) and the system's error number.
using Error = support::OsError;
template <class T>
using Result = OsResult<T>;
using support::Deadline;

// Where a standard stream of the child goes: this process's own stream, the null device, or a pipe to us.
enum class Stdio { Inherit, Null, Pipe };

// Whether the child stays in our process group, leads a new group, or leads a new session (and so a new group
// whose id is its process id, with no controlling terminal).
enum class Group { Inherit, NewGroup, NewSession };

struct Options {
    std::string program;            // a name looked up on PATH, or a path
    std::vector<std::string> args;  // the arguments after the program's own name
    // Added in order to the inherited environment; a pair replaces an inherited variable of the same name, and a
    // later pair replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    Group group = Group::Inherit;
};

// How a reaped child ended: its exit code, or the signal that killed it.
struct Exit {
    bool signaled = false;
    int code = 0;  // the exit code, or the signal number when `signaled`

    bool success() const { return !signaled && code == 0; }
};

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child that was never reaped is killed and reaped here, so dropping a Child leaves no zombie behind.
    ~Child();

    pid_t pid() const { return pid_; }

    // The parent's ends of the pipes asked for in Options; invalid for streams that are not pipes.
    Fd in;
    Fd out;
    Fd err;

    // Waits until the process has ended or the deadline passes; true when it has ended. The process is not reaped,
    // so its id (and the id of a group it leads) cannot be reused until `reap`.
    Result<bool> wait_exit(Deadline deadline);
    // Collects the exit status, waiting for the end if needed.
    Result<Exit> reap();
    // `wait_exit` then `reap`; none when the deadline passed first.
    Result<std::optional<Exit>> wait_until(Deadline deadline);
    Result<Exit> wait();

    // Sends a signal to this process only. It cannot reach an unrelated process that took over the id.
    Result<void> signal(int sig);

private:
    friend Result<Child> spawn(const Options& options);
    Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid_ = -1;
    Fd pidfd_;
    bool reaped_ = false;
};

// Starts the program. A program that cannot be started (not found, not executable, bad folder) fails with the
// program's name as the error's context.
Result<Child> spawn(const Options& options);

// Replaces this process with the program (looked up on PATH when the name holds no slash), `argv` its whole
// argument list with its own name first. The new program gets only the three standard streams and starts with no
// blocked signals and SIGPIPE at its default. Returns only when the exec failed.
Error exec(const std::string& program, std::vector<std::string> argv);

// Sends a signal to every process of the group `pgid`.
Result<void> signal_group(pid_t pgid, int sig);
// Sends SIGKILL to every group that a child started with Group::NewGroup or NewSession leads, or led and still has
// a process in, whatever the state of the thread that started it: the last step of a process that must leave no
// process of its own behind.
void kill_started_groups();
// Sends a signal to the process numbered `pid`, which need not be our child; signal 0 only asks whether it exists
// and may be signalled. Unlike Child::signal, this can reach a process that took over the number of one that ended.
Result<void> signal_process(pid_t pid, int sig);

// What /proc tells of a process: its name, state and parent, and the processor time it has used.
struct Stat {
    std::string name;  // as the kernel keeps it, at most 15 bytes
    char state = 0;    // 'Z' for one that ended and waits to be reaped
    pid_t parent = 0;
    unsigned long long cpu_ticks = 0;  // processor time used so far, user and system, in clock ticks
};
// None once the process is gone.
std::optional<Stat> read_stat(pid_t pid);

// A process that `parent` started and has not reaped yet; it may have ended. `pidfd` reads as ready once it has.
struct Started {
    pid_t pid = 0;
    std::string name;  // as the kernel keeps it, at most 15 bytes
    Fd pidfd;
};
// The processes `parent` started and has not reaped, each held by its pidfd so that a number taken over by another
// process cannot be mistaken for it.
std::vector<Started> children(pid_t parent);
// Waits until each of the processes has ended or the deadline passes; the ids of those still running then. Nothing
// is reaped: whoever started them still collects their status.
std::vector<pid_t> wait_ended(const std::vector<Started>& processes, Deadline deadline);

enum class Stream { Out, Err };

struct Chunk {
    Stream stream;
    std::string bytes;  // never empty
};

// Reads a child's output and error pipes together, in the order the bytes arrive.
class OutputReader {
public:
    // Either end may be invalid (a stream that is not read); it then counts as already ended.
    OutputReader(Fd out, Fd err);

    // Waits until a pipe has bytes and returns at most `max_bytes` of them from one pipe; Closed once both pipes
    // have ended; TimedOut when the deadline passes first. A read error ends that pipe and is returned once.
    Result<std::variant<Chunk, TimedOut, Closed>> next(Deadline deadline, std::size_t max_bytes = 4096);

    // Stops reading: both ends are closed, so whatever still holds the other ends gets no reader.
    void close();

private:
    Fd fds_[2];
    std::size_t turn_ = 0;  // which pipe is read first, so a busy pipe cannot starve the other
};

// What a program wrote to its output and its error output, and how it ended.
struct Captured {
    Exit exit;
    std::string out;
    std::string err;
    // Why it was ended before it finished: not at all, its time ran out, or the calling thread was asked to stop.
    enum class Cut { No, TimedOut, Stopped };
    Cut cut = Cut::No;
};

// Runs the program to its end with both outputs captured (whatever `options` says of them). Both pipes are read
// together, so a child that fills one of them while we wait on the other cannot stall. A program still running
// after `timeout`, or when the calling thread's stop signal (support/thread.hpp) is raised, is sent SIGTERM (its
// group too when it leads one), SIGKILL two seconds later, and reaped; what it wrote until then is kept.
Result<Captured> capture(Options options, std::chrono::milliseconds timeout = std::chrono::minutes(1));

}  // namespace support::process
