#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "last_error.hpp"
#include "support/fd.hpp"

namespace support::fs {

namespace {

namespace stdfs = std::filesystem;

stdfs::path folder_of(const stdfs::path& path) {
    return path.parent_path().empty() ? stdfs::path(".") : path.parent_path();
}

// Where a chain of links starting at `path` ends; the path itself when it is no link. A link that leads nowhere
// ends at the name it gives, which the write then creates.
OsResult<stdfs::path> final_target(const stdfs::path& path) {
    stdfs::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return at;
            return std::unexpected(last_os_error("stat " + at.string()));
        }
        if (!S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        stdfs::path next = stdfs::read_symlink(at, ec);
        if (ec) return std::unexpected(OsError{"readlink " + at.string(), ec.value()});
        at = next.is_absolute() ? next : folder_of(at) / next;
    }
    return std::unexpected(OsError{"open " + path.string(), ELOOP});
}

// Six letters or digits: enough that two writers of one file, or a name planted in advance, meet by chance only.
std::string random_suffix() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(6, ' ');
    for (char& c : out) c = alphabet[pick(random)];
    return out;
}

// A new file beside `target` that nobody else opened, and its name. A fixed name left by an earlier crash is
// removed first (a link there included, never what it leads to), so the file is always new and gets `mode`.
OsResult<std::pair<Fd, stdfs::path>> create_temporary(const stdfs::path& target, const std::string& extension,
                                                      mode_t mode) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    stdfs::path fixed = target;
    fixed.replace_extension(extension);
    if (!extension.empty() && fixed != target) {
        if (::unlink(fixed.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(last_os_error("unlink " + fixed.string()));
        int fd = ::open(fixed.c_str(), flags, mode);
        if (fd < 0) return std::unexpected(last_os_error("open " + fixed.string()));
        return std::pair(Fd(fd), std::move(fixed));
    }
    for (int attempt = 0;; ++attempt) {
        stdfs::path name = folder_of(target) / (target.filename().string() + "." + random_suffix() + ".tmp");
        int fd = ::open(name.c_str(), flags, mode);
        if (fd >= 0) return std::pair(Fd(fd), std::move(name));
        if ((errno == EEXIST && attempt < 100) || errno == EINTR) continue;
        return std::unexpected(last_os_error("open " + name.string()));
    }
}

OsResult<void> write_all(const Fd& fd, std::string_view bytes, const stdfs::path& name) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error("write " + name.string()));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

OsResult<void> sync_folder(const stdfs::path& path) {
    const stdfs::path folder = folder_of(path);
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_os_error("open " + folder.string()));
    if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error("fsync " + folder.string()));
    return {};
}

// Gives the temporary file its bits, writes it and flushes it to disk; the caller removes it when this fails.
OsResult<void> fill(Fd fd, const stdfs::path& temporary, std::string_view bytes, std::optional<mode_t> exact,
                    std::optional<mode_t> kept) {
    // The bits come before the bytes, so the text is never readable by more people than it ends up with.
    if (exact && ::fchmod(fd.get(), *exact) != 0) return std::unexpected(last_os_error("chmod " + temporary.string()));
    // Bits that cannot be kept leave the file private to this user, the safe side.
    if (kept) (void)::fchmod(fd.get(), *kept);
    if (auto written = write_all(fd, bytes, temporary); !written) return written;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error("fsync " + temporary.string()));
    // close reports a write-back failure on some file systems; that too must keep the old file.
    if (auto closed = fd.close(); !closed)
        return std::unexpected(OsError{"close " + temporary.string(), closed.error().code});
    return {};
}

// The file that a write replaces, and the bits it keeps of it.
struct Target {
    stdfs::path path;
    std::optional<mode_t> kept;
};

OsResult<Target> target_of(const stdfs::path& path, const Replace& how) {
    stdfs::path target = path;
    if (how.through_link) {
        auto found = final_target(path);
        if (!found) return std::unexpected(found.error());
        target = std::move(*found);
    }
    std::optional<mode_t> kept;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        kept = st.st_mode & 07777;
        if (how.through_link && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return std::unexpected(last_os_error("write " + target.string()));
    }
    if (how.mode) kept.reset();
    return Target{std::move(target), kept};
}

}  // namespace

OsResult<void> can_replace(const stdfs::path& path, const Replace& how) {
    auto target = target_of(path, how);
    if (!target) return std::unexpected(target.error());
    const stdfs::path folder = folder_of(target->path);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(last_os_error("write " + folder.string()));
    return {};
}

OsResult<void> write_atomically(const stdfs::path& path, std::string_view bytes, const Replace& how) {
    auto found = target_of(path, how);
    if (!found) return std::unexpected(found.error());
    const auto& [target, kept] = *found;
    const mode_t create_mode = how.mode || kept ? 0600 : how.new_file_mode;

    auto created = create_temporary(target, how.temporary_extension, create_mode);
    if (!created) return std::unexpected(created.error());
    auto& [fd, temporary] = *created;
    auto done = fill(std::move(fd), temporary, bytes, how.mode, kept);
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0)
        done = std::unexpected(last_os_error("rename " + target.string()));
    if (!done) {
        ::unlink(temporary.c_str());
        return done;
    }
    return sync_folder(target);
}

OsResult<void> write_atomically(const stdfs::path& path, std::string_view bytes, mode_t mode) {
    return write_atomically(path, bytes, Replace{mode, false, {}});
}

OsResult<void> write_atomically(const stdfs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    return write_atomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

OsResult<bool> copy_new_file(const stdfs::path& from, const stdfs::path& to, mode_t mode) {
    auto opened = open_outside(from, Links::Follow);
    if (!opened) return std::unexpected(opened.error());
    const Fd* source = &opened->fd;
    auto made = create_temporary(to, {}, mode);
    if (!made) return std::unexpected(made.error());
    auto& [fd, temporary] = *made;
    auto copied = [&]() -> OsResult<void> {
        if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_os_error("chmod " + temporary.string()));
        std::vector<char> chunk(1 << 16);
        for (;;) {
            auto n = read_some(*source, chunk);
            if (!n) return std::unexpected(OsError{"read " + from.string(), n.error().code});
            if (*n == 0) break;
            if (auto w = write_all(fd, std::string_view(chunk.data(), *n), temporary); !w) return w;
        }
        if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error("fsync " + temporary.string()));
        if (auto closed = fd.close(); !closed)
            return std::unexpected(OsError{"close " + temporary.string(), closed.error().code});
        return {};
    }();
    if (!copied) {
        ::unlink(temporary.c_str());
        return std::unexpected(copied.error());
    }
    // The rename refuses to replace, so a file that appeared meanwhile is never overwritten either.
    auto moved = move_new_file(temporary, to);
    if (!moved || !*moved) ::unlink(temporary.c_str());
    return moved;
}

OsResult<bool> move_new_file(const stdfs::path& from, const stdfs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        auto failed = last_os_error("rename " + to.string());
        if (failed.code == EEXIST) return false;
        return std::unexpected(failed);
    }
    if (auto synced = sync_folder(to); !synced) return std::unexpected(synced.error());
    return true;
}

namespace {

// To the end of the file, which may grow while it is read.
OsResult<std::string> read_to_end(const Fd& fd, const stdfs::path& path, std::size_t max_bytes) {
    std::string out;
    char chunk[65536];
    for (;;) {
        auto n = read_some(fd, chunk);
        if (!n) return std::unexpected(OsError{"read " + path.string(), n.error().code});
        if (*n == 0) return out;
        if (out.size() + *n > max_bytes) return std::unexpected(OsError{"read " + path.string(), EFBIG});
        out.append(chunk, *n);
    }
}

}  // namespace

OsResult<std::string> read_file(const stdfs::path& path, std::size_t max_bytes) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(fd.error());
    return read_to_end(*fd, path, max_bytes);
}

namespace {
// "~/.bashrc" for a file in the home folder, the whole path elsewhere.
std::string shown(const stdfs::path& path) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return path.string();
    const auto relative = path.lexically_relative(home);
    if (relative.empty() || *relative.begin() == "..") return path.string();
    return "~/" + relative.string();
}
}  // namespace

OsResult<OutsideFile> open_outside(const stdfs::path& path, Links links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    Fd fd;
    for (;;) {
        fd = Fd(::open(path.c_str(), flags));
        if (fd.valid()) break;
        if (errno != EINTR) return std::unexpected(last_os_error("open " + path.string()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error("stat " + path.string()));
    if (S_ISDIR(st.st_mode)) return std::unexpected(OsError{"open " + path.string(), EISDIR});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(OsError{"open " + path.string(), ENXIO, shown(path) + " is not a regular file"});
    return OutsideFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

OsResult<std::string> read_outside(const stdfs::path& path, std::size_t max_bytes, Links links) {
    auto file = open_outside(path, links);
    if (!file) return std::unexpected(file.error());
    if (file->size > max_bytes) return std::unexpected(OsError{"read " + path.string(), EFBIG});
    return read_to_end(file->fd, path, max_bytes);
}

OsResult<stdfs::path> own_program() {
    std::error_code ec;
    stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(OsError{"read /proc/self/exe", ec.value()});
    return self;
}

std::uint64_t tree_size(const stdfs::path& folder) {
    std::uint64_t total = 0;
    std::vector<std::string> stack{folder.native()};
    while (!stack.empty()) {
        std::string current = std::move(stack.back());
        stack.pop_back();
        int fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        // The stream owns the descriptor from here on and closes it with itself.
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
        if (!dir) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // A folder's type from the listing spares a call; a listing that does not say is asked.
            if (entry->d_type == DT_DIR) {
                stack.push_back(current + "/" + std::string(name));
                continue;
            }
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) stack.push_back(current + "/" + std::string(name));
            else total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

OsResult<File> open_append(const stdfs::path& path) {
    File file(std::fopen(path.c_str(), "ae"), &std::fclose);
    if (!file) return std::unexpected(last_os_error("open " + path.string()));
    return file;
}

namespace {

mode_t umask_now() {
    // The umask can only be read by setting it; nothing else in the program changes it.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// One new folder with exactly the bits of its kind: mkdir alone would take more from them under a wide umask and
// could not add any. False when something already stands at the name.
OsResult<bool> make_folder(const stdfs::path& path, Folder kind) {
    const mode_t bits = kind == Folder::Private ? 0700 : (0755 & ~(umask_now() & 077)) | 0700;
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(last_os_error("mkdir " + path.string()));
    }
    // Opened without following a link, so the bits go to the folder just made even if the name was swapped.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_os_error("open " + path.string()));
    if (::fchmod(fd.get(), bits) != 0) return std::unexpected(last_os_error("chmod " + path.string()));
    return true;
}

}  // namespace

OsResult<void> make_folders(const stdfs::path& path, Folder kind) {
    // The missing part of the path, nearest the root first.
    std::vector<stdfs::path> missing;
    for (stdfs::path at = path; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(OsError{"mkdir " + at.string(), ENOTDIR});
            break;
        }
        if (errno != ENOENT) return std::unexpected(last_os_error("stat " + at.string()));
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (std::size_t i = missing.size(); i-- > 0;) {
        // One made meanwhile by another start is as good as made here.
        auto made = make_folder(missing[i], i == 0 ? kind : Folder::Shared);
        if (!made) return std::unexpected(made.error());
    }
    return {};
}

OsResult<std::optional<mode_t>> make_private_dir(const stdfs::path& path, Existing existing) {
    if (path.has_parent_path())
        if (auto parents = make_folders(path.parent_path()); !parents) return std::unexpected(parents.error());
    auto made = make_folder(path, Folder::Private);
    if (!made) return std::unexpected(made.error());
    if (*made) return std::nullopt;
    if (existing == Existing::Keep) {
        // What is there is kept as it is, as long as it is a folder: a file at the name only fails later, at the
        // first file made inside it, with a cause that points nowhere near it.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error("stat " + path.string()));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(OsError{"mkdir " + path.string(), ENOTDIR});
        return std::nullopt;
    }
    // The bits checked are those of the folder opened, so they are the ones changed even if the name moves.
    const bool own = existing == Existing::Own;
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (own ? O_NOFOLLOW : 0)));
    if (!fd.valid()) {
        // A link or a file at the name is another's to have put there.
        if (own && (errno == ELOOP || errno == ENOTDIR))
            return std::unexpected(OsError{"open " + path.string(), EPERM});
        return std::unexpected(last_os_error("open " + path.string()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error("stat " + path.string()));
    if (st.st_uid != ::geteuid()) return std::unexpected(OsError{"open " + path.string(), EPERM});
    const mode_t bits = st.st_mode & 07777;
    if ((bits & 077) == 0) return std::nullopt;
    if (::fchmod(fd.get(), bits & 07700) != 0) return std::unexpected(last_os_error("chmod " + path.string()));
    return bits;
}

OsResult<stdfs::path> make_unique_private_dir(const stdfs::path& folder, std::string_view prefix) {
    for (int attempt = 0;; ++attempt) {
        stdfs::path name = folder / (std::string(prefix) + random_suffix());
        if (::mkdir(name.c_str(), 0700) == 0) return name;
        if ((errno == EEXIST && attempt < 100) || errno == EINTR) continue;
        return std::unexpected(last_os_error("mkdir " + name.string()));
    }
}

OsResult<stdfs::path> make_private_file(const stdfs::path& path, Missing missing, bool change) {
    if (!change) missing = Missing::Leave;
    auto found = final_target(path);
    if (!found) return std::unexpected(found.error());
    const stdfs::path& target = *found;
    // Whoever may write the folder may put their own file at the name, or a -wal beside a database.
    const stdfs::path folder = folder_of(target);
    struct stat in {};
    if (::stat(folder.c_str(), &in) != 0) return std::unexpected(last_os_error("stat " + folder.string()));
    if ((in.st_uid != ::geteuid() && in.st_uid != 0) || (in.st_mode & 022) != 0)
        return std::unexpected(OsError{"open " + folder.string(), EPERM});
    // The end of the chain is opened as itself, so a link put there meanwhile is refused, not followed.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                      (missing == Missing::Create ? O_CREAT : 0);
    Fd fd;
    for (;;) {
        fd = Fd(::open(target.c_str(), flags, 0600));
        if (fd.valid()) break;
        if (errno == ENOENT && missing == Missing::Leave) return target;
        if (errno != EINTR) return std::unexpected(last_os_error("open " + target.string()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error("stat " + target.string()));
    if (S_ISDIR(st.st_mode)) return std::unexpected(OsError{"open " + target.string(), EISDIR});
    if (!S_ISREG(st.st_mode)) return std::unexpected(OsError{"open " + target.string(), ENXIO});
    if (st.st_uid != ::geteuid()) return std::unexpected(OsError{"open " + target.string(), EPERM});
    // The umask may have taken bits from a new file, never added any, so only an older one can need this.
    if (change && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 07700) != 0)
        return std::unexpected(last_os_error("chmod " + target.string()));
    return target;
}

namespace {

OsResult<Fd> open_lock_file(const stdfs::path& path) {
    for (;;) {
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) return fd;
        if (errno != EINTR) return std::unexpected(last_os_error("open " + path.string()));
    }
}

}  // namespace

OsResult<Fd> lock_exclusive(const stdfs::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return fd;
    while (::flock(fd->get(), LOCK_EX) != 0)
        if (errno != EINTR) return std::unexpected(last_os_error("lock " + path.string()));
    return fd;
}

OsResult<std::optional<Fd>> lock_exclusive_until(const stdfs::path& path,
                                                 std::chrono::steady_clock::time_point deadline) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    // flock has no timed wait; a holder that is ending lets go within moments, so asking again soon is cheap.
    constexpr auto kPause = std::chrono::milliseconds(20);
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(last_os_error("lock " + path.string()));
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPause);
    }
    return std::optional<Fd>(std::move(*fd));
}

}  // namespace support::fs
