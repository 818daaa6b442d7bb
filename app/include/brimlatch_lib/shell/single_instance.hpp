#pragma once
// The hand-over of a second start's words to the running instance over a Unix socket of the user's own: one line
// per connection, the sent time in decimal milliseconds, 0x1E, the words joined by 0x1F, and a newline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimlatch_lib/shell/error.hpp"
#include "support/channel.hpp"
#include "support/fd.hpp"

namespace brimlatch_lib::shell::ipc {

struct Forwarded {
    std::vector<std::string> args;
    std::uint64_t ts = 0;  // Unix milliseconds when the second start built its line

    bool operator==(const Forwarded&) const = default;
};

// Wall-clock Unix milliseconds, 0 before the epoch.
std::uint64_t now_ms();

// $XDG_RUNTIME_DIR/brimlatch.sock whenever the variable names a folder. Without it the socket sits in a folder
// that only this user may enter, made in the shared temporary folder ("brimlatch-{uid}"), where another user can
// neither reach the socket nor take its name away.
std::filesystem::path socket_path();

// The line as written, newline included. Words are not escaped.
std::string encode(const Forwarded& forwarded);
// The line's time and words; none when it is not a hand-over line.
std::optional<Forwarded> decode(std::string_view line);

// What became of a second start's words.
enum class Handed {
    Taken,       // the running instance read the whole line and performs it
    Nobody,      // no instance takes hand-overs (none runs, or the one there has begun to quit): this start goes on
    Unanswered,  // a listener left the line unread for kAnswerPatience
};
// A running instance reads a waiting line at once; one busy with clients that dawdle gives each kReadTimeout.
inline constexpr std::chrono::seconds kAnswerPatience{10};

// Second start: writes the line to a listener of this user and waits until it closes the connection, which it
// does once it has read the line. An instance that has begun to quit refuses the line, or ends with it unread.
Handed try_forward(std::span<const std::string> args, std::uint64_t sent = now_ms(),
                   std::chrono::milliseconds patience = kAnswerPatience);

// The exit code of a start whose words went to an instance, or a listener that never read them (said on the
// error stream); none when this start goes on.
std::optional<int> handed_exit(Handed handed);

// The right to become the instance. Two starts close together both find no listener, so each must look again
// while it holds the claim, and only the holder binds the socket: the check and the bind are then one step for
// every other start. A start waits here while another holds it, until that one listens or ends.
class Claim {
public:
    // The lock file sits beside the socket; it stays there, as removing it would let two starts hold two locks.
    static shell::Result<Claim> take(const std::filesystem::path& socket);

private:
    explicit Claim(support::Fd lock) : lock_(std::move(lock)) {}
    support::Fd lock_;
};

// An instance holds this lock beside the socket from before its set-up until its process ends. One that quits
// stops taking hand-overs at once but keeps its hotkeys, tray item and windows until its exit step is done; a
// start that found nobody to take its words waits here, under the claim, until that one is gone.
shell::Result<support::Fd> outlive_ending_instance(const std::filesystem::path& socket);

// The running instance's side: the thread "bl-ipc" accepts one connection after another and hands each
// well-formed line to on_line.
class Listener {
public:
    using OnLine = std::function<void(Forwarded)>;
    // A connection that sends no full line within this time is closed, so it cannot hold up later ones.
    static constexpr std::chrono::milliseconds kReadTimeout{2000};
    // After a failed accept the thread waits before it tries again, twice as long after each further failure up
    // to the last value, and from the first again once a connection is taken.
    static constexpr std::chrono::milliseconds kFirstRetry{10};
    static constexpr std::chrono::milliseconds kLastRetry{1000};

    // Removes a file left at the path, binds it for this user only and starts the thread, then gives up the
    // claim, under which no listener answered at the path.
    static shell::Result<std::unique_ptr<Listener>> serve(Claim claim, std::filesystem::path path, OnLine on_line);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Stops taking hand-overs, from any thread, the listener's own too: the socket file goes first, so that a later
    // start can meet only a new instance's, then new connections are refused; the thread answers the lines
    // still waiting with a refusal, and a connection left waiting is reset when the listener goes.
    void close();
    // Closes, then ends the thread after the connection at hand.
    void stop();

private:
    Listener(support::Fd fd, std::filesystem::path path, OnLine on_line);
    void run();
    void handle(const support::Fd& conn);

    support::Fd fd_;
    std::filesystem::path path_;
    OnLine on_line_;
    std::atomic<bool> stopping_ = false;
    support::Channel<std::monostate> stop_;  // carries only its closing
    support::NamedThread thread_;
};

// Removes the socket file; a failure is ignored.
void cleanup(const std::filesystem::path& path = socket_path());

}  // namespace brimlatch_lib::shell::ipc
