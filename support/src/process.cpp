/*
 * Starts child processes, waits for them, signals them and reads their output, and looks up
 * processes through /proc. spawn prepares the file actions, attributes, arguments and environment
 * for posix_spawnp and returns a Child that owns a pidfd and our pipe ends. Waiting has two steps:
 * wait_exit watches the pidfd, then reap collects the status, after which the pid may be given to
 * another process. Groups started here are recorded in one mutex-guarded list, which spawn and
 * reap prune and kill_started_groups empties. capture joins these steps, draining both pipes
 * through OutputReader and ending the child on a stop or timeout.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>
// This glibc declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>

#include "last_error.hpp"
#include "support/fs.hpp"
#include "support/thread.hpp"
#include "poll_timeout.hpp"

extern char** environ;

namespace support::process {

namespace {

Error last_error(std::string context) { return last_os_error(std::move(context)); }

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The inherited environment with the given pairs laid over it, as "NAME=value" texts.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    for (const auto& [name, value] : pairs) {
        std::string prefix = name + "=";
        // The prefix includes the `=`, so setting `PATH` does not touch an entry such as
        // `PATH_EXTRA=x`. A name given twice in the pairs ends up with its last value.
        auto same = std::ranges::find_if(out, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (same != out.end()) *same = prefix + value;
        else out.push_back(prefix + value);
    }
    return out;
}

// Builds the null-terminated array that the exec and spawn calls expect. It points into `texts`,
// which must outlive it and not change meanwhile.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Makes the child's end of one standard stream; `parent` receives our end of a pipe.
Result<void> plan_stream(FileActions& fa, Stdio how, int target, Fd& parent, std::vector<Fd>& child_ends) {
    switch (how) {
        case Stdio::Inherit: return {};
        case Stdio::Null:
            posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            return {};
        case Stdio::Pipe: {
            int ends[2];
            // Both ends close on exec, so a child that another thread starts meanwhile does not
            // keep them; a stray write end would stop our reader from seeing the end of the
            // output.
            if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error("pipe"));
            Fd read_end(ends[0]);
            Fd write_end(ends[1]);
            Fd& mine = target == 0 ? write_end : read_end;
            Fd& theirs = target == 0 ? read_end : write_end;
            // dup2 onto the standard number clears close-on-exec on that copy only.
            posix_spawn_file_actions_adddup2(&fa.actions, theirs.get(), target);
            parent = std::move(mine);
            child_ends.push_back(std::move(theirs));
            return {};
        }
    }
    return {};
}

// The groups that children of ours lead, for as long as a process is left in them: the group id is not given to
// a new process until then. Members of a group may live on after its leader ended.
struct StartedGroups {
    std::mutex mutex;
    std::vector<pid_t> ids;

    // Signal 0 only tests whether the group exists. A leader that ended but was not reaped still
    // counts as a member, so its group can go only after the reap. The caller holds the mutex.
    void drop_empty() {
        std::erase_if(ids, [](pid_t id) { return ::kill(-id, 0) != 0 && errno == ESRCH; });
    }
};

StartedGroups& started_groups() {
    static StartedGroups groups;
    return groups;
}

}  // namespace

// The source is left with pid -1 and marked as reaped, so its destructor neither kills nor waits
// for the process now owned here.
Child::Child(Child&& other) noexcept
    : in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)) {}

// A Child dropped before its status was collected is killed and reaped, so that it leaves no
// zombie; the reap blocks until the process has ended.
Child::~Child() {
    if (pid_ <= 0 || reaped_) return;
    (void)signal(SIGKILL);
    (void)reap();
}

// Gives true once the process has ended and false when the deadline came first. The status stays
// uncollected, which keeps the pid from being reused until reap.
Result<bool> Child::wait_exit(Deadline deadline) {
    if (reaped_) return true;
    // A pidfd reads as ready once its process has ended.
    return wait_readable(pidfd_.get(), deadline);
}

// Blocks until the process ends. The kernel hands the status over once, so this must not be called
// again after it succeeded.
Result<Exit> Child::reap() {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) break;
        if (errno != EINTR) return std::unexpected(last_error("waitpid"));
    }
    reaped_ = true;
    {
        auto& groups = started_groups();
        std::lock_guard lock(groups.mutex);
        groups.drop_empty();
    }
    if (WIFSIGNALED(status)) return Exit{true, WTERMSIG(status)};
    return Exit{false, WEXITSTATUS(status)};
}

Result<std::optional<Exit>> Child::wait_until(Deadline deadline) {
    auto ended = wait_exit(deadline);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return std::optional<Exit>{};
    auto exit = reap();
    if (!exit) return std::unexpected(exit.error());
    return std::optional<Exit>{*exit};
}

Result<Exit> Child::wait() {
    auto exit = wait_until(Deadline::max());
    if (!exit) return std::unexpected(exit.error());
    return **exit;
}

// Goes through the pidfd rather than the pid, so the signal cannot reach another process that was
// later given the same number.
Result<void> Child::signal(int sig) {
    if (reaped_) return std::unexpected(Error{"pidfd_send_signal", ESRCH});
    if (::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) != 0)
        return std::unexpected(last_error("pidfd_send_signal"));
    return {};
}

// Returns only when the exec failed. Blocked signals and an ignored SIGPIPE would carry over into
// the new program, so both are reset first and put back on failure. `argv` must hold the program's
// name as its first item.
Error exec(const std::string& program, std::vector<std::string> argv) {
    auto pointers_to = pointers(argv);
    // Marked rather than closed, so this process keeps its descriptors when the exec fails.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none, old;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &old);
    struct sigaction dfl {
    }, was{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &was);
    ::execvp(program.c_str(), pointers_to.data());
    // Taken before the restoring calls, which may overwrite errno.
    Error failed = last_error(program);
    ::sigaction(SIGPIPE, &was, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return failed;
}

Result<Child> spawn(const Options& options) {
    FileActions fa;
    Fd in, out, err;
    std::vector<Fd> child_ends;
    if (auto r = plan_stream(fa, options.in, 0, in, child_ends); !r) return std::unexpected(r.error());
    if (auto r = plan_stream(fa, options.out, 1, out, child_ends); !r) return std::unexpected(r.error());
    if (auto r = plan_stream(fa, options.err, 2, err, child_ends); !r) return std::unexpected(r.error());
    // Descriptors that other threads opened without close-on-exec must not leak into the child either.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd->c_str());

    SpawnAttr sa;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.group == Group::NewSession) flags |= POSIX_SPAWN_SETSID;
    if (options.group == Group::NewGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    // The child starts with no blocked signals and default actions, whatever this process ignores (SIGPIPE).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setflags(&sa.attr, flags);

    std::vector<std::string> argv_text{options.program};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    auto argv = pointers(argv_text);
    auto env_text = environment(options.env);
    auto envp = pointers(env_text);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, options.program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) return std::unexpected(Error{options.program, rc});
    // Our copies of the child's ends must go: while we hold the write end of an output pipe,
    // reading that pipe never reaches its end.
    child_ends.clear();

    int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        // A Child cannot be waited for or signalled without its pidfd, so the process is killed
        // and reaped here. The error is saved before those calls can change errno.
        Error e = last_error("pidfd_open");
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(e);
    }
    // NewGroup and NewSession both make the child a group leader, so its pid doubles as the group
    // id.
    if (options.group != Group::Inherit) {
        auto& groups = started_groups();
        std::lock_guard lock(groups.mutex);
        groups.drop_empty();
        groups.ids.push_back(pid);
    }
    Child child(pid, Fd(pidfd));
    child.in = std::move(in);
    child.out = std::move(out);
    child.err = std::move(err);
    return child;
}

Result<void> signal_group(pid_t pgid, int sig) {
    // kill would take 0 as our own group, and a negative id would turn into the pid of a single
    // process.
    if (pgid <= 0) return std::unexpected(Error{"kill", ESRCH});
    if (::kill(-pgid, sig) != 0) return std::unexpected(last_error("kill"));
    return {};
}

// Also reaches members that outlived their leader, since a group stays listed until it is found
// empty.
void kill_started_groups() {
    auto& groups = started_groups();
    std::lock_guard lock(groups.mutex);
    for (pid_t id : groups.ids) ::kill(-id, SIGKILL);
    groups.ids.clear();
}

namespace {
// Far more than any /proc file of one process holds.
constexpr std::size_t kProcFileLimit = 64 * 1024;
}  // namespace

// For a text like `42 (a) b) S 7 ...` the name is `a) b`, the state S and the parent 7. Nothing is
// returned if the file cannot be read or parsed as far as the parent; if only the times are
// missing, cpu_ticks keeps its initial value.
std::optional<Stat> read_stat(pid_t pid) {
    auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat", kProcFileLimit);
    if (!text) return std::nullopt;
    // The name sits in parentheses and may hold blanks and parentheses itself: it ends at the last ")".
    const auto open = text->find('('), close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    Stat stat;
    stat.name = text->substr(open + 1, close - open - 1);
    std::istringstream fields(text->substr(close + 1));
    fields >> stat.state >> stat.parent;
    if (!fields) return std::nullopt;
    // After the parent: group, session, terminal, its group, flags and four fault counts, then the user and
    // system times.
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;
    unsigned long long user = 0, system = 0;
    if (fields >> user >> system) stat.cpu_ticks = user + system;
    return stat;
}

std::vector<Started> children(pid_t parent) {
    std::vector<Started> out;
    std::error_code ec;
    // Each thread keeps the list of the processes it started.
    const auto tasks = std::filesystem::path("/proc") / std::to_string(parent) / "task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        auto listed = fs::read_file(it->path() / "children", kProcFileLimit);
        if (!listed) continue;
        std::istringstream ids(*listed);
        for (pid_t pid = 0; ids >> pid;) {
            Fd pidfd(::pidfd_open(pid, 0));
            if (!pidfd.valid()) continue;
            // Read once the pidfd holds the process: the number may have passed to another since it was listed.
            auto stat = read_stat(pid);
            // If the listed process ended and its number was reused, a newcomer with another
            // parent is left out here.
            if (!stat || stat->parent != parent) continue;
            out.push_back(Started{pid, std::move(stat->name), std::move(pidfd)});
        }
    }
    return out;
}

// The deadline is one moment shared by all the processes, not a time allowed to each. A failed
// wait counts as still running.
std::vector<pid_t> wait_ended(const std::vector<Started>& processes, Deadline deadline) {
    std::vector<pid_t> running;
    for (const auto& process : processes) {
        auto ended = wait_readable(process.pidfd.get(), deadline);
        if (!ended || !*ended) running.push_back(process.pid);
    }
    return running;
}

Result<void> signal_process(pid_t pid, int sig) {
    if (::kill(pid, sig) != 0) return std::unexpected(last_error("kill"));
    return {};
}

OutputReader::OutputReader(Fd out, Fd err) : fds_{std::move(out), std::move(err)} {}

void OutputReader::close() {
    fds_[0].reset();
    fds_[1].reset();
}

// Returns at most one chunk per call, from a stream that poll reports. `max_bytes` must be above
// zero, because a read of zero bytes is taken for the end of the stream.
Result<std::variant<Chunk, TimedOut, Closed>> OutputReader::next(Deadline deadline, std::size_t max_bytes) {
    std::string buffer(max_bytes, '\0');
    for (;;) {
        pollfd p[2];
        nfds_t count = 0;
        std::size_t which[2];
        for (std::size_t k = 0; k < 2; ++k) {
            // Starts with the stream that was not read last, so a busy one cannot starve the
            // other: after a chunk from the first stream turn_ is 1, and the second is tried
            // first.
            std::size_t i = (turn_ + k) % 2;
            if (!fds_[i].valid()) continue;
            p[count] = pollfd{fds_[i].get(), POLLIN, 0};
            which[count++] = i;
        }
        if (count == 0) return Closed{};
        int n = ::poll(p, count, poll_timeout(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error("poll"));
        }
        // poll's timeout is capped at INT_MAX milliseconds, so its running out need not mean that
        // the deadline has passed.
        if (n == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return TimedOut{};
            continue;
        }
        for (nfds_t k = 0; k < count; ++k) {
            // Hang-up and error events count too: the read then yields the remaining bytes, the
            // end or the error.
            if (p[k].revents == 0) continue;
            std::size_t i = which[k];
            ssize_t got = ::read(fds_[i].get(), buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) break;
            if (got < 0) {
                Error e = last_error("read");
                fds_[i].reset();
                return std::unexpected(e);
            }
            if (got == 0) {
                fds_[i].reset();
                continue;
            }
            turn_ = (i + 1) % 2;
            buffer.resize(static_cast<std::size_t>(got));
            return Chunk{i == 0 ? Stream::Out : Stream::Err, std::move(buffer)};
        }
    }
}

// Runs a program and collects both outputs, whatever the options say about those streams. An early
// error return leaves the child to its destructor, which kills and reaps it.
Result<Captured> capture(Options options, std::chrono::milliseconds timeout) {
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    auto child = spawn(options);
    if (!child) return std::unexpected(child.error());
    const StopSignal stop = thread_stop();
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    Captured captured;
    // The stop signal has no descriptor to poll, so the wait looks at it between short slices.
    auto slice = [&] { return std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)); };
    auto cut_short = [&] {
        // A stop wins over a timeout when both apply. The reason stays in captured.cut, which the
        // second loop tests.
        if (stop.stopped()) captured.cut = Captured::Cut::Stopped;
        else if (std::chrono::steady_clock::now() >= deadline) captured.cut = Captured::Cut::TimedOut;
        return captured.cut != Captured::Cut::No;
    };
    OutputReader reader(std::move(child->out), std::move(child->err));
    while (!cut_short()) {
        auto next = reader.next(slice());
        if (!next) return std::unexpected(next.error());
        if (std::holds_alternative<Closed>(*next)) break;
        if (auto* chunk = std::get_if<Chunk>(&*next))
            (chunk->stream == Stream::Out ? captured.out : captured.err) += chunk->bytes;
    }
    // A program may close its outputs and go on running; its end is waited for under the same bounds.
    while (captured.cut == Captured::Cut::No) {
        auto ended = child->wait_exit(slice());
        if (!ended) return std::unexpected(ended.error());
        if (*ended) break;
        cut_short();
    }
    if (captured.cut != Captured::Cut::No) {
        // With the read ends closed first, a child blocked on a full pipe gets a broken-pipe error
        // instead of hanging through the two seconds it has to end.
        reader.close();
        const bool leads = options.group != Group::Inherit;
        auto send = [&](int sig) {
            if (leads) (void)signal_group(child->pid(), sig);
            (void)child->signal(sig);
        };
        send(SIGTERM);
        auto ended = child->wait_exit(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        if (!ended || !*ended) send(SIGKILL);
    }
    auto exit = child->wait();
    if (!exit) return std::unexpected(exit.error());
    captured.exit = *exit;
    return captured;
}

}  // namespace support::process
