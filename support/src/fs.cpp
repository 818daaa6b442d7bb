#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "last_error.hpp"
#include "support/fd.hpp"

namespace support::fs {

namespace {

namespace stdfs = std::filesystem;

// Six letters or digits: enough that two writers of one file, or a name planted in advance, meet by chance only.
std::string random_suffix() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(6, ' ');
    for (char& c : out) c = alphabet[pick(random)];
    return out;
}

// A new file beside `path` that nobody else opened, and its name.
OsResult<std::pair<Fd, stdfs::path>> create_temporary(const stdfs::path& path, mode_t mode) {
    const stdfs::path folder = path.parent_path().empty() ? stdfs::path(".") : path.parent_path();
    for (int attempt = 0;; ++attempt) {
        stdfs::path name = folder / (path.filename().string() + "." + random_suffix() + ".tmp");
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    const stdfs::path folder = path.parent_path().empty() ? stdfs::path(".") : path.parent_path();
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_os_error("open " + folder.string()));
    if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error("fsync " + folder.string()));
    return {};
}

// Writes the temporary file and flushes it to disk; the caller removes it when this fails.
OsResult<void> fill(Fd fd, const stdfs::path& temporary, std::string_view bytes, mode_t mode) {
    // The mode given to open loses the bits the umask holds; the caller asked for these bits exactly.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_os_error("chmod " + temporary.string()));
    if (auto written = write_all(fd, bytes, temporary); !written) return written;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error("fsync " + temporary.string()));
    // close reports a write-back failure on some file systems; that too must keep the old file.
    if (auto closed = fd.close(); !closed) return std::unexpected(OsError{"close " + temporary.string(), closed.error().code});
    return {};
}

}  // namespace

OsResult<void> write_atomically(const stdfs::path& path, std::string_view bytes, mode_t mode) {
    auto created = create_temporary(path, mode);
    if (!created) return std::unexpected(created.error());
    auto& [fd, temporary] = *created;
    auto done = fill(std::move(fd), temporary, bytes, mode);
    if (done && ::rename(temporary.c_str(), path.c_str()) != 0) done = std::unexpected(last_os_error("rename " + path.string()));
    if (!done) {
        ::unlink(temporary.c_str());
        return done;
    }
    return sync_folder(path);
}

OsResult<void> write_atomically(const stdfs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    return write_atomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

OsResult<std::string> read_file(const stdfs::path& path, std::size_t max_bytes) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(fd.error());
    std::string out;
    char chunk[65536];
    for (;;) {
        auto n = read_some(*fd, chunk);
        if (!n) return std::unexpected(OsError{"read " + path.string(), n.error().code});
        if (*n == 0) return out;
        if (out.size() + *n > max_bytes) return std::unexpected(OsError{"read " + path.string(), EFBIG});
        out.append(chunk, *n);
    }
}

OsResult<File> open_append(const stdfs::path& path) {
    File file(std::fopen(path.c_str(), "ae"), &std::fclose);
    if (!file) return std::unexpected(last_os_error("open " + path.string()));
    return file;
}

OsResult<void> make_private_dir(const stdfs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        stdfs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(OsError{"mkdir " + path.parent_path().string(), ec.value()});
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error("mkdir " + path.string()));
    return {};
}

OsResult<Fd> lock_exclusive(const stdfs::path& path) {
    Fd fd;
    for (;;) {
        fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) break;
        if (errno != EINTR) return std::unexpected(last_os_error("open " + path.string()));
    }
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return std::unexpected(last_os_error("lock " + path.string()));
    return fd;
}

}  // namespace support::fs
