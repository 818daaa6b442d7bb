#pragma once
// Files written so that a reader or a crash never sees half of one, and files read with a bound on their size.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/os_error.hpp"

namespace support::fs {

// How write_atomically treats the file it replaces.
struct Replace {
    // The new file's permission bits, whatever the umask. None keeps the bits of the file replaced, and a file
    // that did not exist gets 0666 less the umask, as any new file would.
    std::optional<mode_t> mode;
    // A symbolic link at the path stays a link, and the file it leads to is replaced, beside itself: a start-up
    // file kept in a checkout of dotfiles. That file must be writable, or the write fails before anything moves.
    // Without this, a link at the path is replaced and nothing is written through it.
    bool through_link = false;
    // The temporary file takes the target's path with this extension in place of its own ("app-tmp" gives
    // ".bashrc.app-tmp"), a fixed name that the next write reuses when a crash left one behind. Empty: a fresh
    // unique name beside the target.
    std::string temporary_extension;
};

// Puts `bytes` at `path` in one step. The bytes go to a temporary file in the target's folder, created without
// following a link there and readable by this user only (0600) until it gets its final bits, which happens
// before the first byte is written; the file is flushed to disk, renamed over the target, and the folder is
// flushed so that the new name lasts too. A failure up to the rename leaves the old file as it was and removes
// the temporary file; one in flushing the folder after it is reported although the new file is in place.
OsResult<void> write_atomically(const std::filesystem::path& path, std::string_view bytes, const Replace& how);

// The same with exactly the bits `mode`, a link at the path replaced, and a unique temporary name.
OsResult<void> write_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The whole file. One over `max_bytes` fails with EFBIG ("File too large") rather than growing without end.
OsResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The sizes in bytes of everything under the folder that is not a folder: files, and symbolic links with their
// own small size, never followed. Folders are walked newest-found first, and each entry's metadata is read
// relative to its open folder, one call per entry. It never fails: a folder that cannot be listed and an entry
// that cannot be read add nothing, and a missing folder gives 0.
std::uint64_t tree_size(const std::filesystem::path& folder);

}  // namespace support::fs
