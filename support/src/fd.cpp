#include "support/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "last_error.hpp"
#include "poll_timeout.hpp"

namespace support {

Fd& Fd::operator=(Fd&& other) noexcept {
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

OsResult<std::size_t> read_at(const Fd& fd, std::span<char> buffer, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::pread(fd.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error("read"));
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
        if (n > 0) return true;
        if (n == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return std::unexpected(last_os_error("poll"));
    }
}

}  // namespace support
