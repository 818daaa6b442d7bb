#pragma once
// One owned file descriptor, and the reads every user of a plain descriptor needs: whole buffers from an offset,
// one read at a time, and a wait for bytes with a deadline. Every call retries when a signal interrupts it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "support/os_error.hpp"

namespace support {

using Deadline = std::chrono::steady_clock::time_point;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();
    // Closes now and reports a failure that the destructor would drop (a late write-back error, say).
    OsResult<void> close();

private:
    int fd_ = -1;
};

// An existing file opened for reading, close-on-exec. The error's context is "open {path}".
OsResult<Fd> open_read(const std::filesystem::path& path);

// An existing file or device opened for writing only (never created or truncated), close-on-exec; non-blocking
// when asked, for a device whose writes must not stall. The error's context is "open {path}".
OsResult<Fd> open_write(const std::filesystem::path& path, bool nonblocking = false);

// Writes all of `bytes`, with as many writes as it takes.
OsResult<void> write_all(const Fd& fd, std::span<const char> bytes);

// One ioctl whose argument is an integer or a pointer passed as one, as device control requests take it.
OsResult<void> io_control(const Fd& fd, unsigned long request, std::uintptr_t arg);

// Fills `buffer` from `offset` on, with as many reads as it takes; fewer bytes only at the end of the file.
OsResult<std::size_t> read_at(const Fd& fd, std::span<char> buffer, std::uint64_t offset);

// One read into `buffer`: the count read, 0 at the end of the stream.
OsResult<std::size_t> read_some(const Fd& fd, std::span<char> buffer);

// Waits until the descriptor has bytes to read (or its end); false when the deadline passed first. It takes the
// number, so that a descriptor a library owns (a display connection's) can be waited on too.
OsResult<bool> wait_readable(int fd, Deadline deadline);

// The whole stream, whose end must come by `deadline` and within `max_bytes`: a later end fails with ETIMEDOUT, a
// longer stream with EFBIG ("File too large"), so a peer that trickles bytes or never stops holds nobody for long.
OsResult<std::string> read_to_end(const Fd& fd, Deadline deadline, std::size_t max_bytes);

}  // namespace support
