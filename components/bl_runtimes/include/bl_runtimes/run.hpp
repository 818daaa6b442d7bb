#pragma once
// Outside commands of the runtimes component (the login shell, bash, the version managers): a command is a
// value, a Runner runs it and hands each output line to a callback while it runs.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_runtimes/error.hpp"
#include "support/process.hpp"

namespace bl_runtimes::run {

struct Cmd {
    std::string program;  // a name looked up on PATH, or a path as text
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;  // added in order to the inherited environment
    // Where the command starts; none keeps this process's folder. Version managers read the configuration of
    // the folder they start in and its parents, so theirs start in the home folder, as a new terminal does.
    std::optional<std::filesystem::path> cwd;

    explicit Cmd(std::string program, std::vector<std::string> args = {})
        : program(std::move(program)), args(std::move(args)) {}

    Cmd& env(std::string name, std::string value) & {
        environment.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Cmd&& env(std::string name, std::string value) && { return std::move(env(std::move(name), std::move(value))); }
};

using LineFn = std::function<void(const std::string& line)>;

class Runner {
public:
    virtual ~Runner() = default;
    // Blocks until the command has ended; gives its whole output (standard output and error in arrival order).
    virtual Result<std::string> run(const Cmd& cmd, const LineFn& on_line) = 0;
};

// How one run ended, before it is judged.
struct Outcome {
    std::string output;
    support::process::Exit exit;
    bool timed_out = false;
    bool cancelled = false;
};

// Runs each command as the leader of a session and process group of its own, so that the signals of a time limit
// or a cancel reach everything the command started. One command at a time.
class SystemRunner : public Runner {
public:
    explicit SystemRunner(std::optional<std::chrono::milliseconds> timeout = std::nullopt) : timeout_(timeout) {}

    // The run's result: the output on exit code 0; Cancelled; Failed "{program} took too long"; Failed with the
    // last six output lines; Internal when the program cannot start or be waited for.
    Result<std::string> run(const Cmd& cmd, const LineFn& on_line) override;

    // The same run, with its outcome given whole so a caller can judge it by its own rule.
    Result<Outcome> run_outcome(const Cmd& cmd, const LineFn& on_line);

    // Asks the running command to stop: SIGTERM to its group at once, SIGKILL when the group has not closed its
    // output within five seconds. Callable from any thread; it returns at once.
    void cancel();

    // A job of several commands run one after another. While the job lasts a cancel holds for the whole job: a
    // cancel that arrives between two commands makes the next run end as Cancelled without starting. Begin the
    // job when it is accepted, before anyone can ask to cancel it; the runner must outlive the Job.
    class Job {
    public:
        Job(Job&& other) noexcept : runner_(std::exchange(other.runner_, nullptr)) {}
        Job& operator=(Job&&) = delete;
        ~Job();

    private:
        friend class SystemRunner;
        explicit Job(SystemRunner* runner) : runner_(runner) {}
        SystemRunner* runner_;
    };
    [[nodiscard]] Job begin_job();

private:
    void signal_group(int sig);

    std::optional<std::chrono::milliseconds> timeout_;
    std::mutex pid_mutex_;  // held only to store the id or to signal its group, so an id is never signalled after reuse
    int pid_ = 0;
    std::atomic<bool> cancelled_ = false;
    std::atomic<bool> in_job_ = false;
};

// The last `count` non-blank lines of the text, trailing white space removed, joined by "\n".
std::string last_lines(std::string_view text, std::size_t count);
// What a failed command's output says: its last six lines, led by the last line before them that names an error
// when those six name none (a backtrace printed after the error would push it out).
std::string failure_lines(std::string_view text);

// The progress figure before the last "%" of a line, when it reads as a number from 0 to 100.
std::optional<float> percent(std::string_view line);

}  // namespace bl_runtimes::run
