#pragma once
// Stream sockets: those at a path of the file system (the hand-over between two starts of the program, the
// container engine's socket) and the calls any connected socket takes. Every descriptor is close-on-exec, and
// sending never raises SIGPIPE.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "support/fd.hpp"
#include "support/os_error.hpp"

namespace support::socket {

// A connection to the listener at `path`. The error's context is "connect {path}".
OsResult<Fd> connect_unix(const std::filesystem::path& path);

// A listening socket bound at `path` (which must not exist). The file appears there only once the socket listens,
// its mode already `mode`: a client that finds it can connect. The error's context is "socket", "bind {path}",
// "chmod {path}" or "listen {path}".
OsResult<Fd> listen_unix(const std::filesystem::path& path, mode_t mode, int backlog);

// The next connection; fails once the listener is shut down.
OsResult<Fd> accept(const Fd& listener);

// Ends both directions; a thread blocked in accept or read on the socket wakes up.
void shutdown(const Fd& fd);

// Ends the sending direction only: the peer reads the end of the stream, and this side can still read its answer.
void finish_sending(const Fd& fd);

// The user id of the process at the other end.
OsResult<uid_t> peer_uid(const Fd& fd);

// Sends every byte, or fails.
OsResult<void> send_all(const Fd& fd, std::string_view bytes);

// A read that waits longer than `timeout` for bytes fails (with EAGAIN) instead of waiting on.
OsResult<void> set_receive_timeout(const Fd& fd, std::chrono::microseconds timeout);

}  // namespace support::socket
