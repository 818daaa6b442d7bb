#pragma once
// The running instance's side of the hand-over (see forward.hpp): the claim to become the instance and the
// listener that reads the second starts' lines.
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
#include "brimlatch_lib/shell/forward.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"
#include "support/fd.hpp"

namespace brimlatch_lib::shell::ipc {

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

// Waits while another start holds the claim, until `deadline`; false when no start ever took it here (nothing is
// made then) or it is still held at the deadline.
bool wait_for_claim(const std::filesystem::path& socket, std::chrono::steady_clock::time_point deadline);

// An instance holds this lock beside the socket from before its set-up until its process ends. One that quits
// stops taking hand-overs at once but keeps its hotkeys, tray item and windows until its exit step is done; a
// start that found nobody to take its words waits here, under the claim, until that one is gone. None when the
// holder is still there after `patience`: an instance that lives on but cannot be reached (its socket file was
// deleted and there is no session bus), which a second instance must not fight for the hotkeys and the tray.
shell::Result<std::optional<support::Fd>> outlive_ending_instance(const std::filesystem::path& socket,
                                                                  std::chrono::steady_clock::duration patience);

// The running instance's side: the thread "bl-ipc" accepts connections and reads them side by side, and hands
// each well-formed line to on_line, in the order the lines are complete.
class Listener {
public:
    using OnLine = std::function<void(Forwarded)>;
    // A connection that sends no full line within this time is closed.
    static constexpr std::chrono::milliseconds kReadTimeout{2000};
    // Connections read at once; a new one beyond them closes the one that has waited longest.
    static constexpr std::size_t kMaxClients = 64;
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
    struct Client;
    Listener(support::Fd fd, std::filesystem::path path, OnLine on_line);
    void run(support::Channel<std::monostate>& stop);
    // Reads what the client sent; true when it is done with (its line performed, refused or cut off).
    bool read_more(Client& c);
    void perform(const Client& c);

    support::Fd fd_;
    std::filesystem::path path_;
    OnLine on_line_;
    std::atomic<bool> stopping_ = false;
    // Its channel carries only its closing, which ends a wait between two accepts; the accept itself is woken by
    // shutting the socket down.
    std::unique_ptr<support::ServiceThread<std::monostate>> thread_;
};

// Removes the socket file; a failure is ignored.
void cleanup(const std::filesystem::path& path = socket_path());

}  // namespace brimlatch_lib::shell::ipc
