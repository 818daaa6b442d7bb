#pragma once
// Files written so that a reader or a crash never sees half of one, files read with a bound on their size, and
// folders for the user's eyes only.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/os_error.hpp"

namespace support::fs {

// Puts `bytes` at `path` with exactly the permission bits `mode`, whatever the umask, replacing what was there in
// one step. The bytes go to a new file of a unique name in the same folder ("{file name}.{random}.tmp"), created
// without following a link there, written out and flushed to disk, then renamed over `path`, and the folder is
// flushed so the new name lasts too. A link at `path` is replaced, never written through. A failure up to the
// rename leaves the old file as it was and no temporary file behind; one in flushing the folder after it is
// reported although the new file is in place.
OsResult<void> write_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
OsResult<void> write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode);

// How the general form of write_atomically treats the file it replaces.
struct Replace {
    // The new file's permission bits, whatever the umask. None keeps the bits of the file replaced, and a file
    // that did not exist gets `new_file_mode` less the umask.
    std::optional<mode_t> mode;
    // A symbolic link at the path stays a link, and the file it leads to is replaced, beside itself: a start-up
    // file kept in a checkout of dotfiles. That file must be writable, or the write fails before anything moves.
    // Without this, a link at the path is replaced and nothing is written through it.
    bool through_link = false;
    // The temporary file takes the target's path with this extension in place of its own ("app-tmp" gives
    // ".bashrc.app-tmp"), a fixed name that the next write reuses when a crash left one behind. Empty: a fresh
    // unique name as above.
    std::string temporary_extension;
    // The bits, less the umask, of a file that did not exist when `mode` is none: 0644 keeps a umask of 002 from
    // making a file others run group-writable.
    mode_t new_file_mode = 0666;
};

// The same steps, with the temporary file readable by this user only (0600) until it gets its final bits, which
// happens before the first byte is written.
OsResult<void> write_atomically(const std::filesystem::path& path, std::string_view bytes, const Replace& how);

// Whether write_atomically with these terms would get as far as writing now: the file it replaces may be written
// where it has to be, and the folder it lies in takes a new file. For work that is worth doing only before a
// write that will happen, such as a backup of the file.
OsResult<void> can_replace(const std::filesystem::path& path, const Replace& how);

// Copies the regular file at `from` (opened as open_outside does, a link there followed) to the new name `to` with
// exactly the permission bits
// `mode`, whatever the umask, and never over anything: when something already stands at `to` (a link that leads
// nowhere included) it is left as it is and the result is false. The bytes go to a new temporary file beside `to`
// first and are flushed to disk with the new name, so `to` never shows half a copy; a failure removes that file again.
OsResult<bool> copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

// Renames `from` to the new name `to` in the same file system, never over anything: when something already stands
// at `to` both are left as they are and the result is false. The folder of `to` is flushed, so the name lasts.
OsResult<bool> move_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole file. One over `max_bytes` fails with EFBIG ("File too large") rather than growing without end; a
// file the system reports as empty (a /proc file) is read to its end all the same.
OsResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// What a reader of a file that another program or the user controls does with a symbolic link at its name.
enum class Links {
    Follow,  // the file it leads to is read
    Refuse,  // ELOOP ("Too many levels of symbolic links"): a link in a cloned project may lead anywhere
};

// A file that another program or the user controls, opened for reading and known to be a regular file.
struct OutsideFile {
    Fd fd;
    std::uint64_t size = 0;  // as the system reported it when opened
};

// Opens such a file without ever waiting: the open does not block on a named pipe or a device, and anything but a
// regular file is refused at once, a folder with EISDIR and a pipe, device or socket with ENXIO ("No such device
// or address"). The error's context is "open {path}".
OsResult<OutsideFile> open_outside(const std::filesystem::path& path, Links links);

// The whole of such a file. One over `max_bytes` fails with EFBIG ("File too large") before anything is read.
OsResult<std::string> read_outside(const std::filesystem::path& path, std::size_t max_bytes, Links links);

// The path of the running program itself, as the system names it.
OsResult<std::filesystem::path> own_program();

// The sizes in bytes of everything under the folder that is not a folder: files, and symbolic links with their
// own small size, never followed. Folders are walked newest-found first, and each entry's metadata is read
// relative to its open folder, one call per entry. It never fails: a folder that cannot be listed and an entry
// that cannot be read add nothing, and a missing folder gives 0.
std::uint64_t tree_size(const std::filesystem::path& folder);

// A stream that owns its file and closes it at the end of scope.
using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A file opened for appending, created when missing (0666 less the umask), close-on-exec.
OsResult<File> open_append(const std::filesystem::path& path);

// What a folder that the program makes is for. Its data, log and runtime folders are for this user alone (0700);
// any other, the parents made on the way to one included, may be read by others but written by this user only
// (0755 less the umask's bits for group and others). Either way, whatever the umask: a member of the user's group
// who could write a folder could replace what the user's shells or session run from it.
enum class Folder { Private, Shared };

// Makes `path` and its missing parents, each new one with the bits of its kind: the parents are Shared, `path`
// itself is of `kind`. Folders that are already there are left as they are.
OsResult<void> make_folders(const std::filesystem::path& path, Folder kind = Folder::Shared);

// What make_private_dir does with a folder that is already there.
enum class Existing {
    Keep,    // left as it is, its permissions untouched
    Narrow,  // one of this user's own loses any access of group and others (0700); another's (a link followed)
             // fails with EPERM: what lies in it would be theirs to read and change
    Own,     // as Narrow, but anything else there (a link, a file, another's folder) fails with EPERM: for a name
             // in a folder shared with other users
};

// Makes `path` a folder that only this user may enter (0700), creating its parents (Shared) where they are
// missing. The result holds the bits an existing folder had when they were narrowed, so the caller can say so.
OsResult<std::optional<mode_t>> make_private_dir(const std::filesystem::path& path, Existing existing = Existing::Keep);

// A new folder in `folder` named `prefix` and six random letters or digits, that only this user may enter.
OsResult<std::filesystem::path> make_unique_private_dir(const std::filesystem::path& folder, std::string_view prefix);

// What make_private_file does where no file is.
enum class Missing { Create, Leave };

// Makes the file at `path` one that only this user can read or change, a chain of links that the user made
// followed to the file it leads to (a database kept on another disk): a missing one is created empty with 0600
// (or left missing), and one of this user's own loses any access of group and others; its content is untouched.
// A file of another user, or a folder holding it that another user owns or may write, fails with EPERM and that
// file or folder in the error's context; anything but a regular file fails with EISDIR or ENXIO. The result is
// the path the links led to. With `change` false it changes nothing: a missing file stays missing and one of this
// user's own keeps its bits, and what would be refused is refused; for a file that must be left as it is found
// until it is known to be the program's.
OsResult<std::filesystem::path> make_private_file(const std::filesystem::path& path, Missing missing = Missing::Create,
                                                  bool change = true);

// An exclusive lock on the file at `path` for as long as the descriptor lives, waiting while another process holds
// it. The file is made (0600) when missing, never through a link. The system drops a lock when its holder ends,
// so a crash never leaves one held.
OsResult<Fd> lock_exclusive(const std::filesystem::path& path);

// The same lock, waiting no later than `deadline`: none when another process still holds it then.
OsResult<std::optional<Fd>> lock_exclusive_until(const std::filesystem::path& path,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace support::fs
