#include "brimlatch_lib/shell/single_instance.hpp"

#include <algorithm>
#include <charconv>
#include <vector>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include "bl_core/error.hpp"
#include "bl_core/hlc.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/socket.hpp"

namespace brimlatch_lib::shell::ipc {

namespace {

constexpr char kRecord = '\x1e';
constexpr char kUnit = '\x1f';
constexpr std::string_view kTarget = "brimlatch_lib::ipc::imp";
constexpr std::size_t kLoggedLine = 1024;
// Any answer at all tells the second start that its words were not taken.
constexpr std::string_view kRefused = "refused\n";

using support::Fd;

// The other end must run as this user: otherwise a listener could swallow our words, or a client inject its own.
bool peer_is_me(const Fd& fd) {
    auto uid = support::socket::peer_uid(fd);
    return uid && *uid == ::geteuid();
}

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

constexpr std::string_view kSocketName = "brimlatch.sock";

// A folder of this user's own in the shared temporary folder, named with the user id so that one name serves
// every start. Another user can take that name first; then any folder of ours named after it serves, or a new
// one with a random end, which nobody else can hold open for us.
std::filesystem::path fallback_folder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    const std::string name = fmt::format("brimlatch-{}", ::geteuid());
    const fs::path usual = tmp / name;
    auto own = [](const fs::path& folder) {
        return support::fs::make_private_dir(folder, support::fs::Existing::Own).has_value();
    };
    if (own(usual)) return usual;
    std::vector<fs::path> others;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(name + "-")) others.push_back(it->path());
    std::ranges::sort(others);
    for (const auto& folder : others)
        if (own(folder)) return folder;
    if (auto made = support::fs::make_unique_private_dir(tmp, name + "-")) return *made;
    // Nothing could be made: the socket's own calls then fail with the reason, at a name that is not another's.
    return usual;
}

}  // namespace

std::uint64_t now_ms() { return bl_core::hlc::system_ms(); }

std::filesystem::path socket_path() {
    // A relative value (an empty one too) would put the socket in whatever folder the program was started from.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && std::filesystem::path(runtime).is_absolute())
        return std::filesystem::path(runtime) / kSocketName;
    return fallback_folder() / kSocketName;
}

std::string encode(const Forwarded& forwarded) {
    std::string line = std::to_string(forwarded.ts);
    line += kRecord;
    for (std::size_t i = 0; i < forwarded.args.size(); ++i) {
        if (i > 0) line += kUnit;
        line += forwarded.args[i];
    }
    line += '\n';
    return line;
}

std::optional<Forwarded> decode(std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    auto sep = line.find(kRecord);
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view time = line.substr(0, sep);
    if (time.starts_with('+')) time.remove_prefix(1);
    Forwarded out;
    if (time.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), out.ts);
    if (ec != std::errc{} || end != time.data() + time.size()) return std::nullopt;
    std::string_view words = line.substr(sep + 1);
    if (words.empty()) return out;
    while (true) {
        auto at = words.find(kUnit);
        out.args.emplace_back(words.substr(0, at));
        if (at == std::string_view::npos) return out;
        words.remove_prefix(at + 1);
    }
}

Handed try_forward(std::span<const std::string> args, std::uint64_t sent, std::chrono::milliseconds patience) {
    auto fd = support::socket::connect_unix(socket_path());
    if (!fd || !peer_is_me(*fd)) return Handed::Nobody;
    if (!support::socket::send_all(*fd, encode({std::vector<std::string>(args.begin(), args.end()), sent})))
        return Handed::Nobody;
    support::socket::finish_sending(*fd);
    // The end of the stream says the line was read; a refusal, or a reset when the listener went with the line
    // unread, says nobody will act on it.
    auto ready = support::wait_readable(fd->get(), std::chrono::steady_clock::now() + patience);
    if (!ready) return Handed::Nobody;
    if (!*ready) return Handed::Unanswered;
    char answer = 0;
    auto n = support::read_some(*fd, std::span(&answer, 1));
    return n && *n == 0 ? Handed::Taken : Handed::Nobody;
}

std::optional<int> handed_exit(Handed handed) {
    switch (handed) {
        case Handed::Taken: return 0;
        case Handed::Nobody: return std::nullopt;
        case Handed::Unanswered:
            std::fputs("brimlatch: the running instance did not take the command\n", stderr);
            return 1;
    }
    return std::nullopt;
}

shell::Result<Claim> Claim::take(const std::filesystem::path& socket) {
    auto lock = support::fs::lock_exclusive(socket.string() + ".lock");
    if (!lock) return std::unexpected(shell::Error::io(lock.error().context, lock.error().code));
    return Claim(std::move(*lock));
}

shell::Result<support::Fd> outlive_ending_instance(const std::filesystem::path& socket) {
    auto lock = support::fs::lock_exclusive(socket.string() + ".instance");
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
    : fd_(std::move(fd)), path_(std::move(path)), on_line_(std::move(on_line)), thread_("bl-ipc", [this] { run(); }) {}

Listener::~Listener() { stop(); }

void Listener::close() {
    if (stopping_.exchange(true)) return;
    ::unlink(path_.c_str());
    // Ends a wait between two attempts at once.
    stop_.close();
    // Refuses later connections and wakes the blocked accept, which then fails and sees the flag.
    support::socket::shutdown(fd_);
}

void Listener::stop() {
    close();
    thread_.join();
}

void Listener::run() {
    auto pause = kFirstRetry;
    // Once closed, the listener still accepts the connections that were waiting, to refuse their lines at once;
    // the accept fails when none is left.
    while (true) {
        auto conn = support::socket::accept(fd_);
        if (!conn) {
            if (stopping_) return;
            // A failure that lasts (no descriptor left) would otherwise be retried as fast as the core runs.
            support::log::debug(kTarget, "accept failed", {{"error", conn.error().message()}, {"retry_ms", pause.count()}});
            if (std::holds_alternative<support::Closed>(stop_.recv_until(std::chrono::steady_clock::now() + pause)))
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
    if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return;
    if (auto forwarded = decode(*text)) {
        // Quitting has begun: nothing would perform the words, and the second start goes on by itself.
        if (stopping_) {
            (void)support::socket::send_all(conn, kRefused);
            return;
        }
        on_line_(std::move(*forwarded));
        return;
    }
    // Anyone of this user can write a line of any length; the log keeps enough of it to see what it was.
    support::log::warn(kTarget, "malformed ipc message",
                       {{"line", bl_core::quoted(std::string_view(*text).substr(0, kLoggedLine))}});
}

void cleanup(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace brimlatch_lib::shell::ipc
