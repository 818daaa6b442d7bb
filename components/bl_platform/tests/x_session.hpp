#pragma once
// What the clipboard tests need around them: an X server of their own, child processes (xclip), an owner of the
// CLIPBOARD selection that can misbehave on purpose, and a view of the log lines.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test_x {

// A child process with optional stdin content and captured stdout and stderr; killed at the end of scope.
class Child {
public:
    Child(std::vector<std::string> argv, std::string input);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Reads stdout to its end and waits for the exit status.
    std::pair<int, std::string> finish();
    // Reads stderr until it holds `text` (xclip says so once it owns the selection).
    bool stderr_shows(std::string_view text);
    void kill();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string err_text_;
};

// The output and exit status of a command run to its end.
std::pair<int, std::string> run(std::vector<std::string> argv, std::string input = {});

// Xvfb on a free display; DISPLAY points at it while it lives.
class XServer {
public:
    XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer();

    const std::string& display() const { return display_; }
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A CLIPBOARD owner of our own on its own connection: it offers the given targets, optionally sends values larger
// than `incr_chunk` incrementally in chunks of that size, and with `answer` false never replies to a request.
struct OwnerOptions {
    std::vector<std::pair<std::string, std::string>> targets;
    bool answer = true;
    std::size_t incr_chunk = 0;
    // Holds back the first request and refuses it only once the next one arrives, just before answering that.
    bool refuse_first_late = false;
    // The property type of every value sent, instead of the target asked for: what an owner that took the
    // selection over after the target list was read answers with.
    std::string reply_type{};
    // Sends this many chunks of an incremental transfer and then no more, as an owner that hangs; 0 never stalls.
    std::size_t stall_after_chunks = 0;
    // Answers the target list at once but holds back the content until `release`, as a slow owner.
    bool hold_content = false;
    // Holds back the target list until `release`.
    bool hold_targets = false;
};

class TestOwner {
public:
    // Returns once the selection is owned.
    explicit TestOwner(OwnerOptions options);
    TestOwner(const TestOwner&) = delete;
    TestOwner& operator=(const TestOwner&) = delete;
    ~TestOwner();

    int requests() const { return requests_.load(); }
    // Answers the content request held back.
    void release();

private:
    struct State;
    void serve();

    OwnerOptions options_;
    std::unique_ptr<State> state_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Collects every log line written while it lives, with the filter opened to debug.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    bool contains(std::string_view text) const;
    std::vector<std::string> lines() const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace test_x
