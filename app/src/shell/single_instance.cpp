#include "brimlatch_lib/shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "bl_core/error.hpp"
#include "bl_core/hlc.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace brimlatch_lib::shell::ipc {

namespace {

constexpr char kRecord = '\x1e';
constexpr char kUnit = '\x1f';
constexpr std::string_view kTarget = "brimlatch_lib::ipc::imp";

using support::process::Fd;

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// The other end must run as this user: otherwise a listener could swallow our words, or a client inject its own.
bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Up to and including the first newline, or to the end of the stream; none on an error or when the peer
// keeps the connection open past the deadline without finishing its line.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[8192];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        std::string_view got(buffer, static_cast<std::size_t>(n));
        auto newline = got.find('\n');
        if (newline != std::string_view::npos) {
            text.append(got.substr(0, newline + 1));
            return text;
        }
        text.append(got);
    }
}

}  // namespace

std::uint64_t now_ms() { return bl_core::hlc::system_ms(); }

std::filesystem::path socket_path() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) return std::filesystem::path(runtime) / "brimlatch.sock";
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / fmt::format("brimlatch-{}.sock", ::geteuid());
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

bool try_forward(std::span<const std::string> args, std::uint64_t sent) {
    auto addr = address_of(socket_path());
    if (!addr) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return false;
    if (!peer_is_me(fd.get())) return false;
    return write_all(fd.get(), encode({std::vector<std::string>(args.begin(), args.end()), sent}));
}

shell::Result<std::unique_ptr<Listener>> Listener::serve(std::filesystem::path path, OnLine on_line) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected(shell::Error::io(fmt::format("bind {}", path.string()), ENAMETOOLONG));
    // A socket left by an instance that ended without its exit step would block the bind.
    ::unlink(path.c_str());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(shell::Error::io("socket", errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected(shell::Error::io(fmt::format("bind {}", path.string()), errno));
    if (::chmod(path.c_str(), 0600) != 0)
        return std::unexpected(shell::Error::io(fmt::format("chmod {}", path.string()), errno));
    if (::listen(fd.get(), 16) != 0)
        return std::unexpected(shell::Error::io(fmt::format("listen {}", path.string()), errno));
    try {
        return std::unique_ptr<Listener>(new Listener(std::move(fd), std::move(on_line)));
    } catch (const std::system_error& e) {
        return std::unexpected(shell::Error::io("start bl-ipc", e.code().value()));
    }
}

Listener::Listener(Fd fd, OnLine on_line)
    : fd_(std::move(fd)), on_line_(std::move(on_line)), thread_("bl-ipc", [this] { run(); }) {}

Listener::~Listener() { stop(); }

void Listener::stop() {
    stopping_ = true;
    // Ends a wait between two attempts at once.
    stop_.close();
    // Wakes the blocked accept, which then fails and sees the flag.
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
}

void Listener::run() {
    auto pause = kFirstRetry;
    while (!stopping_) {
        int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (stopping_) return;
            // A failure that lasts (no descriptor left) would otherwise be retried as fast as the core runs.
            support::log::debug(kTarget, "accept failed",
                                {{"error", shell::Error::io("accept", errno).message()}, {"retry_ms", pause.count()}});
            if (std::holds_alternative<support::Closed>(stop_.recv_until(std::chrono::steady_clock::now() + pause)))
                return;
            pause = std::min(pause * 2, kLastRetry);
            continue;
        }
        pause = kFirstRetry;
        Fd owned(conn);
        handle(owned.get());
    }
}

void Listener::handle(int conn) {
    if (!peer_is_me(conn)) return;
    auto text = read_line(conn, std::chrono::steady_clock::now() + kReadTimeout);
    if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return;
    if (auto forwarded = decode(*text)) {
        on_line_(std::move(*forwarded));
        return;
    }
    support::log::warn(kTarget, "malformed ipc message", {{"line", bl_core::quoted(*text)}});
}

void cleanup(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace brimlatch_lib::shell::ipc
