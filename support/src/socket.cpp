#include "support/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include <unistd.h>

#include "last_error.hpp"

namespace support::socket {

namespace {

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

OsResult<Fd> unix_stream() {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(last_os_error("socket"));
    return fd;
}

}  // namespace

OsResult<Fd> connect_unix(const std::filesystem::path& path) {
    const std::string context = "connect " + path.string();
    auto addr = address_of(path);
    if (!addr) return std::unexpected(OsError{context, ENAMETOOLONG});
    auto fd = unix_stream();
    if (!fd) return fd;
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected(last_os_error(context));
    return fd;
}

OsResult<Fd> listen_unix(const std::filesystem::path& path, mode_t mode, int backlog) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected(OsError{"bind " + path.string(), ENAMETOOLONG});
    // A socket that is bound but not listening yet refuses connections, and a client that found its file would
    // take that for no listener at all. It is bound under a name of its own beside `path`, which no other live
    // process uses, and takes `path` once it listens. A folder too long for that name gets the socket in place.
    static std::atomic<unsigned> made{0};
    const std::filesystem::path staging = path.parent_path() /
                                          ("." + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".sock");
    const auto staged = address_of(staging);
    const std::filesystem::path& bound = staged ? staging : path;
    auto fd = unix_stream();
    if (!fd) return fd;
    if (staged) ::unlink(staging.c_str());  // left by an earlier process of the same number
    auto failed = [&](std::string_view step, int code) {
        if (staged) ::unlink(staging.c_str());
        return std::unexpected(OsError{std::string(step) + " " + path.string(), code});
    };
    const auto& at = staged ? *staged : *addr;
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return failed("bind", errno);
    if (::chmod(bound.c_str(), mode) != 0) return failed("chmod", errno);
    if (::listen(fd->get(), backlog) != 0) return failed("listen", errno);
    if (!staged) return fd;
    // A second name, then the first goes: like a bind, this never replaces a file already at `path`.
    if (::link(staging.c_str(), path.c_str()) != 0) return failed("bind", errno == EEXIST ? EADDRINUSE : errno);
    ::unlink(staging.c_str());
    return fd;
}

OsResult<Fd> accept(const Fd& listener) {
    for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(last_os_error("accept"));
    }
}

void shutdown(const Fd& fd) { ::shutdown(fd.get(), SHUT_RDWR); }

void finish_sending(const Fd& fd) { ::shutdown(fd.get(), SHUT_WR); }

OsResult<uid_t> peer_uid(const Fd& fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(last_os_error("getsockopt SO_PEERCRED"));
    return cred.uid;
}

OsResult<void> send_all(const Fd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error("send"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

OsResult<void> set_receive_timeout(const Fd& fd, std::chrono::microseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000000), static_cast<suseconds_t>(timeout.count() % 1000000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(last_os_error("setsockopt SO_RCVTIMEO"));
    return {};
}

}  // namespace support::socket
