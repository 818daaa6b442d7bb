#include "brimlatch_lib/shell/single_instance.hpp"

#include <algorithm>
#include <charconv>
#include <latch>
#include <vector>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include "bl_core/error.hpp"
#include "bl_core/hlc.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/socket.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::shell::ipc {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib::ipc";

using support::Fd;

}  // namespace

// A connection being read: the bytes so far, and when it must have sent its line.
struct Listener::Client {
    Fd fd;
    std::string text;
    std::chrono::steady_clock::time_point deadline;
};

shell::Result<Claim> Claim::take(const std::filesystem::path& socket) {
    auto lock = support::fs::lock_exclusive(socket.string() + ".lock");
    if (!lock) return std::unexpected(shell::Error::io(lock.error().context, lock.error().code));
    return Claim(std::move(*lock));
}

bool wait_for_claim(const std::filesystem::path& socket, std::chrono::steady_clock::time_point deadline) {
    const std::filesystem::path lock = socket.string() + ".lock";
    std::error_code ec;
    if (!std::filesystem::exists(lock, ec)) return false;
    auto held = support::fs::lock_exclusive_until(lock, deadline);
    return held && *held;
}

shell::Result<std::optional<support::Fd>> outlive_ending_instance(const std::filesystem::path& socket,
                                                                  std::chrono::steady_clock::duration patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto lock = support::fs::lock_exclusive_until(socket.string() + ".instance", deadline);
    if (!lock) return std::unexpected(shell::Error::io(lock.error().context, lock.error().code));
    return std::move(*lock);
}

shell::Result<std::unique_ptr<Listener>> Listener::serve([[maybe_unused]] Claim claim, std::filesystem::path path,
                                                         OnLine on_line) {
    // Nobody answered while the claim is held, so a file at the path is a socket left by an instance that ended
    // without its exit step, and it would block the bind.
    ::unlink(path.c_str());
    auto fd = support::socket::listen_unix(path, 0600, 16);
    if (!fd) return std::unexpected(shell::Error::io(fd.error().context, fd.error().code));
    auto listener = std::unique_ptr<Listener>(new Listener(std::move(*fd), std::move(path), std::move(on_line)));
    // A line may close the listener from its own thread, which reads thread_: the thread waits until it is set.
    auto held = std::make_shared<std::latch>(1);
    auto thread = support::ServiceThread<std::monostate>::start(
        "bl-ipc", [l = listener.get(), held](support::Channel<std::monostate>& stop) {
            held->wait();
            l->run(stop);
        });
    // Dropped, the listener removes its socket file.
    if (!thread) return std::unexpected(shell::Error::framework(std::move(thread.error())));
    listener->thread_ = std::move(*thread);
    held->count_down();
    return listener;
}

Listener::Listener(Fd fd, std::filesystem::path path, OnLine on_line)
    : fd_(std::move(fd)), path_(std::move(path)), on_line_(std::move(on_line)) {}

Listener::~Listener() { stop(); }

void Listener::close() {
    if (stopping_.exchange(true)) return;
    ::unlink(path_.c_str());
    // Ends a wait between two attempts at once.
    if (thread_) thread_->stop();
    // Refuses later connections and wakes the blocked accept, which then fails and sees the flag.
    support::socket::shutdown(fd_);
}

void Listener::stop() {
    close();
    if (thread_) thread_->join();
}

void Listener::run(support::Channel<std::monostate>& stop) {
    auto pause = kFirstRetry;
    std::vector<Client> clients;
    // Every connection is read as its bytes come, so one that dawdles holds up no other. Once closed, the
    // listener still accepts the connections that were waiting, to refuse their lines at once; the accept fails
    // when none is left.
    while (true) {
        std::vector<pollfd> polled{{fd_.get(), POLLIN, 0}};
        auto wake = std::chrono::steady_clock::time_point::max();
        for (const auto& c : clients) {
            polled.push_back({c.fd.get(), POLLIN, 0});
            wake = std::min(wake, c.deadline);
        }
        int timeout = -1;
        if (wake != std::chrono::steady_clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kReadTimeout.count()));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
        const auto now = std::chrono::steady_clock::now();
        // The clients in the order they came, so that lines that are both there are performed in that order.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto& c = clients[i];
            if (polled[i + 1].revents != 0 && read_more(c)) c.fd.reset();
            else if (now >= c.deadline) c.fd.reset();
        }
        std::erase_if(clients, [](const Client& c) { return !c.fd.valid(); });
        if (polled[0].revents == 0) continue;
        auto conn = support::socket::accept(fd_);
        if (!conn) {
            if (stopping_) return;
            // A failure that lasts (no descriptor left) would otherwise be retried as fast as the core runs.
            support::log::debug(kTarget, "accept failed",
                                {{"error", conn.error().message()}, {"retry_ms", pause.count()}});
            if (std::holds_alternative<support::Closed>(stop.recv_until(std::chrono::steady_clock::now() + pause)))
                return;
            pause = std::min(pause * 2, kLastRetry);
            continue;
        }
        pause = kFirstRetry;
        if (!peer_is_me(*conn)) continue;
        // Past the bound the longest waiting goes, so that a crowd of idle connections cannot shut a start out.
        if (clients.size() >= kMaxClients) clients.erase(clients.begin());
        clients.push_back({std::move(*conn), {}, std::chrono::steady_clock::now() + kReadTimeout});
    }
}

bool Listener::read_more(Client& c) {
    char buffer[kMaxLineBytes];
    auto n = support::read_some(c.fd, buffer);
    if (!n) return true;
    std::string_view got(buffer, *n);
    const auto newline = got.find('\n');
    c.text.append(got.substr(0, newline == std::string_view::npos ? got.size() : newline + 1));
    if (*n != 0 && newline == std::string_view::npos && c.text.size() <= kMaxLineBytes) return false;
    if (c.text.size() > kMaxLineBytes) {
        // Anyone of this user can write a line of any length; nothing that long is a start's, and the log keeps
        // enough of it to see what it was.
        support::log::warn(kTarget, "malformed ipc message", {{"line", logged_text(c.text)}});
        (void)support::socket::send_all(c.fd, kTakenAnswer);
        return true;
    }
    perform(c);
    return true;
}

void Listener::perform(const Client& c) {
    const bool valid = support::utf8::valid_text(c.text);
    if (auto forwarded = valid ? decode(c.text) : std::nullopt) {
        // Quitting has begun: nothing would perform the words, and the second start goes on by itself.
        if (stopping_) {
            (void)support::socket::send_all(c.fd, kRefusedAnswer);
            return;
        }
        on_line_(std::move(*forwarded));
    } else if (valid) {
        support::log::warn(kTarget, "malformed ipc message", {{"line", logged_text(c.text)}});
    }
    // A line that does not read was this instance's to judge as well: the second start has nothing more to do.
    (void)support::socket::send_all(c.fd, kTakenAnswer);
}

void cleanup(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace brimlatch_lib::shell::ipc
