#include "brimlatch_lib/shell/single_instance.hpp"

#include <algorithm>
#include <charconv>
#include <vector>
#include <cstdlib>

#include <fmt/format.h>
#include <unistd.h>

#include "bl_core/error.hpp"
#include "bl_core/hlc.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/socket.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::shell::ipc {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib::ipc::imp";
constexpr std::size_t kLoggedLine = 1024;

using support::Fd;

// Up to and including the first newline, or to the end of the stream; none on an error or when the peer
// keeps the connection open past the deadline without finishing its line.
std::optional<std::string> read_line(const Fd& fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[8192];
    while (true) {
        auto ready = support::wait_readable(fd.get(), deadline);
        if (!ready || !*ready) return std::nullopt;
        auto n = support::read_some(fd, buffer);
        if (!n) return std::nullopt;
        if (*n == 0) return text;
        std::string_view got(buffer, *n);
        auto newline = got.find('\n');
        if (newline != std::string_view::npos) {
            text.append(got.substr(0, newline + 1));
            return text;
        }
        text.append(got);
    }
}

}  // namespace

shell::Result<Claim> Claim::take(const std::filesystem::path& socket) {
    auto lock = support::fs::lock_exclusive(socket.string() + ".lock");
    if (!lock) return std::unexpected(shell::Error::io(lock.error().context, lock.error().code));
    return Claim(std::move(*lock));
}

shell::Result<std::optional<support::Fd>> outlive_ending_instance(const std::filesystem::path& socket,
                                                                  std::chrono::steady_clock::duration patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto lock = support::fs::lock_exclusive_until(socket.string() + ".instance", deadline);
    if (!lock) return std::unexpected(shell::Error::io(lock.error().context, lock.error().code));
    return std::move(*lock);
}

shell::Result<std::unique_ptr<Listener>> Listener::serve([[maybe_unused]] Claim claim, std::filesystem::path path, OnLine on_line) {
    // Nobody answered while the claim is held, so a file at the path is a socket left by an instance that ended
    // without its exit step, and it would block the bind.
    ::unlink(path.c_str());
    auto fd = support::socket::listen_unix(path, 0600, 16);
    if (!fd) return std::unexpected(shell::Error::io(fd.error().context, fd.error().code));
    try {
        return std::unique_ptr<Listener>(new Listener(std::move(*fd), std::move(path), std::move(on_line)));
    } catch (const std::system_error& e) {
        return std::unexpected(shell::Error::io("start bl-ipc", e.code().value()));
    }
}

Listener::Listener(Fd fd, std::filesystem::path path, OnLine on_line)
    : fd_(std::move(fd)), path_(std::move(path)), on_line_(std::move(on_line)), thread_("bl-ipc", [this](support::Channel<std::monostate>& stop) { run(stop); }) {}

Listener::~Listener() { stop(); }

void Listener::close() {
    if (stopping_.exchange(true)) return;
    ::unlink(path_.c_str());
    // Ends a wait between two attempts at once.
    thread_.stop();
    // Refuses later connections and wakes the blocked accept, which then fails and sees the flag.
    support::socket::shutdown(fd_);
}

void Listener::stop() {
    close();
    thread_.join();
}

void Listener::run(support::Channel<std::monostate>& stop) {
    auto pause = kFirstRetry;
    // Once closed, the listener still accepts the connections that were waiting, to refuse their lines at once;
    // the accept fails when none is left.
    while (true) {
        auto conn = support::socket::accept(fd_);
        if (!conn) {
            if (stopping_) return;
            // A failure that lasts (no descriptor left) would otherwise be retried as fast as the core runs.
            support::log::debug(kTarget, "accept failed", {{"error", conn.error().message()}, {"retry_ms", pause.count()}});
            if (std::holds_alternative<support::Closed>(stop.recv_until(std::chrono::steady_clock::now() + pause)))
                return;
            pause = std::min(pause * 2, kLastRetry);
            continue;
        }
        pause = kFirstRetry;
        handle(*conn);
    }
}

void Listener::handle(const Fd& conn) {
    if (!peer_is_me(conn)) return;
    auto text = read_line(conn, std::chrono::steady_clock::now() + kReadTimeout);
    if (!text) return;
    const bool valid = support::utf8::valid_text(*text);
    if (auto forwarded = valid ? decode(*text) : std::nullopt) {
        // Quitting has begun: nothing would perform the words, and the second start goes on by itself.
        if (stopping_) {
            (void)support::socket::send_all(conn, kRefusedAnswer);
            return;
        }
        on_line_(std::move(*forwarded));
    } else if (valid) {
        // Anyone of this user can write a line of any length; the log keeps enough of it to see what it was.
        support::log::warn(kTarget, "malformed ipc message",
                           {{"line", bl_core::quoted(std::string_view(*text).substr(0, kLoggedLine))}});
    }
    // A line that does not read was this instance's to judge as well: the second start has nothing more to do.
    (void)support::socket::send_all(conn, kTakenAnswer);
}

void cleanup(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace brimlatch_lib::shell::ipc
