/*
 * Puts POSIX descriptor calls behind functions that return an OsResult, whose error holds errno
 * and the call that failed. The opens ask for O_CLOEXEC, so a program started by exec does not
 * inherit the descriptor. A call broken off by a signal (EINTR) is made again, close excepted.
 * read_to_end joins wait_readable and read_some, so one deadline covers the whole read.
 */
#include "support/fd.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "last_error.hpp"
#include "poll_timeout.hpp"

namespace support {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

OsResult<void> Fd::close() {
    // Linux frees the number even when close fails, so it is never closed twice.
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_os_error("close"));
    return {};
}

OsResult<Fd> open_read(const std::filesystem::path& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(last_os_error("open " + path.string()));
    }
}

// With nonblocking, opening a FIFO that has no reader fails with ENXIO instead of waiting for one.
OsResult<Fd> open_write(const std::filesystem::path& path, bool nonblocking) {
    int flags = O_WRONLY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0);
    for (;;) {
        int fd = ::open(path.c_str(), flags);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(last_os_error("open " + path.string()));
    }
}

OsResult<void> write_all(const Fd& fd, std::span<const char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, so the rest is offered again from done;
        // after an error the part already taken stays written.
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error("write"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

OsResult<void> io_control(const Fd& fd, unsigned long request, std::uintptr_t arg) {
    for (;;) {
        if (::ioctl(fd.get(), request, arg) == 0) return {};
        if (errno != EINTR) return std::unexpected(last_os_error("ioctl"));
    }
}

OsResult<std::size_t> read_at(const Fd& fd, std::span<char> buffer, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::pread(fd.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error("read"));
        // End of file, so a count below the buffer's size is no error: 100 bytes asked for at
        // offset 200 of a 250-byte file give 50.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

OsResult<std::size_t> read_some(const Fd& fd, std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_os_error("read"));
    }
}

OsResult<bool> wait_readable(int fd, Deadline deadline) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, poll_timeout(deadline));
        // A hang-up or an error on the descriptor also counts as ready; the read that follows then
        // reports it.
        if (n > 0) return true;
        if (n == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return std::unexpected(last_os_error("poll"));
    }
}

OsResult<std::string> read_to_end(const Fd& fd, Deadline deadline, std::size_t max_bytes) {
    std::string text;
    char buffer[16384];
    for (;;) {
        auto ready = wait_readable(fd.get(), deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(OsError{"read", ETIMEDOUT});
        auto n = read_some(fd, buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return text;
        // text never grows past max_bytes, so the subtraction cannot wrap: with a limit of 10 and
        // 8 held, 2 more are taken and 3 are refused.
        if (*n > max_bytes - text.size()) return std::unexpected(OsError{"read", EFBIG});
        text.append(buffer, *n);
    }
}

}  // namespace support
