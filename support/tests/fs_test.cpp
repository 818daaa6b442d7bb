/*
 * Tests the file helpers on real files, mostly in a fresh temporary folder per case, and checks
 * what is left on disk as well as the result: contents, permission bits, and names, where a
 * forgotten temporary file would show. Most tests walk a table of cases that arrange a starting
 * state, make one call and compare. Three libc calls are wrapped to record the order of flushes
 * and renames. Umask, file size limit and HOME belong to the whole process, so tests that change
 * them must put them back and cannot run beside others in one process.
 */
#include "support/fs.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/testing/as_root.hpp"

// The writers' flushes and renames, seen from inside the process: while `watched` is set, each fsync names the
// file it flushes and each rename the file it moves, both by inode, in the order they happen.
namespace flushes {
struct Event {
    bool rename;
    ino_t inode;
};
// Neither this flag nor the list has a lock, so recording is for writes made by the test's own
// thread.
bool watched = false;
std::vector<Event> events;

// A flush knows only a descriptor and a rename only names, and the inode is what links the two. 0
// means that the lookup failed.
ino_t inode_of_fd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}
// lstat, since renaming a link moves the link itself and not the file it leads to.
ino_t inode_of(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 ? st.st_ino : 0;
}
template <class F>
F next(const char* name) {
    // RTLD_NEXT skips the wrappers defined in this program and finds the library's function, so
    // the wrappers do not call themselves.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace flushes

// Defined in the program itself, this takes the place of the library's fsync for calls bound at
// run time. It notes the attempt and then flushes for real.
extern "C" int fsync(int fd) {
    if (flushes::watched) flushes::events.push_back({false, flushes::inode_of_fd(fd)});
    return flushes::next<int (*)(int)>("fsync")(fd);
}
extern "C" int rename(const char* from, const char* to) {
    // The inode is looked up before the move, since afterwards nothing stands at the old name.
    if (flushes::watched) flushes::events.push_back({true, flushes::inode_of(from)});
    return flushes::next<int (*)(const char*, const char*)>("rename")(from, to);
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    // The lookup ignores from_dir, so it finds the file only when `from` is absolute or from_dir
    // stands for the current folder. Otherwise the event carries 0.
    if (flushes::watched) flushes::events.push_back({true, flushes::inode_of(from)});
    return flushes::next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_dir, from, to_dir, to,
                                                                                             flags);
}

namespace fs = std::filesystem;
using support::fs::make_private_dir;
using support::fs::read_file;
using support::fs::Replace;
using support::fs::write_atomically;

namespace {

// A file that cannot be opened reads as an empty string, so a test for empty contents does not
// prove that the file exists.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Includes the set-id and sticky bits. A link is not followed, so tests that reach a file through
// one ask for the mode of the real path.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    // The order of a directory listing is unspecified, so names are sorted before they are
    // compared. Hidden names are listed too, which makes a leftover temporary file visible.
    std::sort(out.begin(), out.end());
    return out;
}

// Sets the umask for one test and puts the old one back.
struct Umask {
    mode_t saved;
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
};

// Files this process writes may grow to `bytes` only; a longer write fails with EFBIG instead of raising SIGXFSZ.
// Permission bits cannot make a write fail for root, who runs the tests on CI; this limit can.
struct FileSizeLimit {
    rlimit saved{};
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Only the soft limit is lowered. With the hard limit unchanged, the destructor may raise
        // the soft one again without special rights.
        rlimit limit{bytes, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};

// The stream closes before the bits are set. They are set separately because the umask would cut
// the bits given at creation.
void write_plain(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, static_cast<fs::perms>(mode));
}

}  // namespace

TEST(WriteAtomically, GivesExactlyTheModeAskedForAndLeavesNoTemporaryFile) {
    // Under 022 an ordinary create would turn 0660 into 0640, so that case shows that the mode
    // asked for is applied past the umask.
    Umask mask(022);
    for (mode_t mode : {0600, 0644, 0660, 0755}) {
        support::TempDir dir;
        const fs::path target = dir / "settings.json";
        auto written = write_atomically(target, std::string_view("{\"a\":1}"), mode);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(contents(target), "{\"a\":1}");
        EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    }
}

// A crash right after the rename must find the new bytes under the name: the file moved into place has been
// flushed to disk before it is moved, by both writers that move a new file into place.
TEST(WriteAtomically, TheNewFileIsFlushedBeforeItIsRenamedIntoPlace) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path& dir)> write;
    };
    const Case cases[] = {
        {"write_atomically",
         [](const fs::path& dir) {
             return write_atomically(dir / "pins", std::string_view("new text"), 0600).has_value();
         }},
        {"write_atomically through a link",
         [](const fs::path& dir) {
             write_plain(dir / "real", "old", 0644);
             fs::create_symlink("real", dir / "pins");
             // No mode is given, so the file behind the link keeps its own. The flush and the
             // rename must then concern the real file's replacement.
             return write_atomically(dir / "pins", "new text",
                                     Replace{.mode = std::nullopt, .through_link = true, .temporary_extension = {}})
                 .has_value();
         }},
        {"copy_new_file",
         [](const fs::path& dir) {
             write_plain(dir / "source", "new text", 0644);
             auto copied = support::fs::copy_new_file(dir / "source", dir / "pins", 0600);
             return copied && *copied;
         }},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        flushes::events.clear();
        // Recording covers just the write under test. It is switched off before the first ASSERT,
        // which could leave the test with the flag still set.
        flushes::watched = true;
        const bool done = c.write(dir.path());
        flushes::watched = false;
        ASSERT_TRUE(done) << c.name;
        // The first rename is the one that counts: the flush must stand before it in the list.
        auto moved = std::find_if(flushes::events.begin(), flushes::events.end(), [](auto& e) { return e.rename; });
        ASSERT_NE(moved, flushes::events.end()) << c.name;
        // A failed lookup gives 0 on either side, and two failures would look like a match below.
        EXPECT_NE(moved->inode, 0u) << c.name;
        // Searches only the events ahead of the rename, for a flush of the same inode; a flush of
        // another file does not count.
        EXPECT_TRUE(
            std::any_of(flushes::events.begin(), moved, [&](auto& e) { return !e.rename && e.inode == moved->inode; }))
            << c.name << ": the file renamed into place was not flushed before";
        EXPECT_EQ(contents(dir / "pins"), "new text") << c.name;
    }
}

TEST(WriteAtomically, ReplacesTheOldFileAndTakesTheNewMode) {
    support::TempDir dir;
    const fs::path target = dir / "pins";
    std::ofstream(target) << "an older and longer text";
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    const std::uint8_t bytes[] = {0, 1, 2, 0xFF};
    ASSERT_TRUE(write_atomically(target, std::span<const std::uint8_t>(bytes), 0600));
    // The length is given because the data starts with a NUL, where a plain C string would end.
    // 0xFF shows that bytes pass through unchanged.
    EXPECT_EQ(contents(target), std::string("\0\1\2\xFF", 4));
    EXPECT_EQ(mode_of(target), 0600u);
}

// A link at the target is replaced by the new file: whatever it pointed to is not written through it.
TEST(WriteAtomically, ReplacesALinkInsteadOfFollowingIt) {
    support::TempDir dir;
    const fs::path elsewhere = dir / "someone-elses-file";
    std::ofstream(elsewhere) << "keep me";
    // The link is absolute and its target exists, so a write that followed it would succeed and
    // change "keep me".
    fs::create_symlink(elsewhere, dir / "hook.sh");
    ASSERT_TRUE(write_atomically(dir / "hook.sh", std::string_view("new"), 0600));
    EXPECT_FALSE(fs::is_symlink(dir / "hook.sh"));
    EXPECT_EQ(contents(dir / "hook.sh"), "new");
    EXPECT_EQ(contents(elsewhere), "keep me");
}

TEST(WriteAtomically, ModeExactOrKeptOrNew) {
    // 027 takes group write and all of others' bits from a new file: 0666 becomes 0640, the last
    // case below. Exact and kept modes must come out uncut.
    Umask mask(027);
    struct Case {
        std::string name;
        std::optional<mode_t> before;  // the file replaced, none when there is none
        std::optional<mode_t> asked;
        mode_t expect;
        // The bits a new file starts from, before the umask. They count only when no mode is asked
        // for and there is no old file to copy the bits from.
        mode_t new_file_mode = 0666;
    };
    const Case cases[] = {
        {"exact on a new file, past the umask", std::nullopt, 0644, 0644},
        {"a new file with fewer bits than any other", std::nullopt, std::nullopt, 0600, 0600},
        {"kept over the bits of a new file", 0664, std::nullopt, 0664, 0600},
        {"exact over a file with other bits", 0600, 0755, 0755},
        {"kept private", 0600, std::nullopt, 0600},
        {"kept readable", 0644, std::nullopt, 0644},
        {"kept executable", 0750, std::nullopt, 0750},
        {"a new file as any other", std::nullopt, std::nullopt, 0640},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const fs::path target = dir / ".bashrc";
        // The old text is longer than the new one, so overwriting in place without cutting the
        // file would show in the contents.
        if (c.before) write_plain(target, "an older and longer text", *c.before);
        auto written = write_atomically(target, "new", Replace{c.asked, false, {}, c.new_file_mode});
        ASSERT_TRUE(written) << c.name << ": " << written.error().message();
        EXPECT_EQ(contents(target), "new") << c.name;
        EXPECT_EQ(mode_of(target), c.expect) << c.name << " " << std::oct << mode_of(target);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".bashrc"}) << c.name;
    }
}

// A link at the path is replaced unless asked to go through it; through it, the file it leads to is replaced in
// its own folder, with its own bits, and the link stays as it was.
TEST(WriteAtomically, LinksReplacedOrFollowed) {
    struct Case {
        std::string name;
        bool through;
        std::string link;  // what the link at home/.bashrc says
    };
    const Case cases[] = {
        {"replaced", false, "../dotfiles/bashrc"},
        {"relative link followed", true, "../dotfiles/bashrc"},
        {"absolute link followed", true, "ABS"},
        {"chain of links followed", true, "../dotfiles/current"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "dotfiles");
        const fs::path real = dir / "dotfiles/bashrc";
        write_plain(real, "old", 0600);
        // Makes the chain two links long: home/.bashrc leads to dotfiles/current, which leads to
        // bashrc beside it.
        fs::create_symlink("bashrc", dir / "dotfiles/current");
        const fs::path link = dir / "home/.bashrc";
        // The absolute target is known only once the temporary folder exists, so the table holds
        // "ABS" in its place.
        fs::create_symlink(c.link == "ABS" ? real : fs::path(c.link), link);

        auto written = write_atomically(link, "new", Replace{std::nullopt, c.through, "app-tmp"});
        ASSERT_TRUE(written) << c.name << ": " << written.error().message();
        EXPECT_EQ(fs::is_symlink(link), c.through) << c.name;
        // Reading goes through a link, so "new" is expected in both forms. The contents of the
        // real file, checked next, tell them apart.
        EXPECT_EQ(contents(link), "new") << c.name;
        EXPECT_EQ(contents(real), c.through ? "new" : "old") << c.name;
        if (c.through) {
            EXPECT_EQ(mode_of(real), 0600u) << c.name;
        }
        // Both folders are checked, since the temporary file is made beside whichever file gets
        // replaced.
        EXPECT_EQ(names_in(dir / "home"), std::vector<std::string>{".bashrc"}) << c.name;
        EXPECT_EQ(names_in(dir / "dotfiles"), (std::vector<std::string>{"bashrc", "current"})) << c.name;
    }
}

// Whatever an earlier crash left at the fixed temporary name, a link included, goes; nothing is written through it.
TEST(WriteAtomically, AFixedTemporaryNameLeftBehindIsNeverFollowed) {
    support::TempDir dir;
    write_plain(dir / "elsewhere", "keep me", 0644);
    // The temporary name is the target's name, a dot and the extension given. A write that opened
    // it as it stands would land in "elsewhere".
    fs::create_symlink(dir / "elsewhere", dir / ".bashrc.app-tmp");
    ASSERT_TRUE(write_atomically(dir / ".bashrc", "new", Replace{std::nullopt, true, "app-tmp"}));
    EXPECT_EQ(contents(dir / ".bashrc"), "new");
    EXPECT_EQ(contents(dir / "elsewhere"), "keep me");
    // The planted link is gone as well: it was removed, and the new file took over the name.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".bashrc", "elsewhere"}));
}

// The place a write of a case goes to: a file in a new folder, as the case arranges it, or for "the folder is
// missing" a file in a folder that does not exist; with the folder's names once arranged.
struct Target {
    // Must come before `path`, which is built from it: members are initialised in the order of
    // their declaration.
    support::TempDir dir;
    fs::path path;
    std::vector<std::string> before;
    Target(const std::string& name, const std::function<void(const fs::path&)>& arrange)
        : path(name == "the folder is missing" ? dir / "gone" / "file" : dir / "file") {
        arrange(path);
        // Taken after arrange(), so what the case itself put there is part of the expected state.
        before = names_in(dir.path());
    }
    // Compares names only; a test that cares about the text must check it separately.
    bool unchanged() const { return names_in(dir.path()) == before; }
};

// Asked before a write, it meets what the write would meet before its first byte, and changes nothing.
TEST(CanReplace, AnswersWhatTheWriteWouldMeetFirst) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& target)> arrange;
        std::string expect_error;  // empty: the write may go ahead
    };
    const Case cases[] = {
        {"a file of this user", [](const fs::path& target) { write_plain(target, "original", 0644); }, ""},
        {"no file yet", [](const fs::path&) {}, ""},
        {"the folder is missing", [](const fs::path&) {}, "No such file or directory"},
        {"a link that leads to itself", [](const fs::path& target) { fs::create_symlink("file", target); },
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        const Target target(c.name, c.arrange);
        // The call needs no qualification: the namespace of the Replace argument brings
        // can_replace into the lookup.
        auto answer = can_replace(target.path, Replace{std::nullopt, true, "app-tmp"});
        // A positive answer is turned into an empty string, so that one comparison serves both
        // outcomes.
        EXPECT_EQ(answer ? std::string() : answer.error().text(), c.expect_error) << c.name;
        EXPECT_TRUE(target.unchanged()) << c.name;
    }
}

TEST(WriteAtomically, AFailedWriteKeepsTheOriginalAndRemovesItsTemporaryFile) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& target)> arrange;
        std::string bytes;
        std::string expect_error;
    };
    // 8192 bytes against the limit of 4096 set below make the write fail part way, after the
    // temporary file has been created. The other cases fail for reasons of path.
    const Case cases[] = {
        {"the disk refuses the bytes", [](const fs::path& target) { std::ofstream(target) << "original"; },
         std::string(8192, 'x'), "File too large"},
        {"the target is a folder", [](const fs::path& target) { fs::create_directories(target / "inside"); }, "new",
         "Is a directory"},
        {"the folder is missing", [](const fs::path&) {}, "new", "No such file or directory"},
        {"a link that leads to itself", [](const fs::path& target) { fs::create_symlink("file", target); }, "new",
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        const Target target(c.name, c.arrange);
        // A link to itself is only an obstacle for a write that goes through links; the other form replaces it.
        const bool through_only = c.name == "a link that leads to itself";
        // Both forms run on the same target, so the second also relies on the first having left it
        // as it was.
        for (bool through : {false, true}) {
            if (through_only && !through) continue;
            support::OsResult<void> written;
            {
                // The limit covers only the write, so arranging a case and reporting a failure are
                // not cut short.
                FileSizeLimit limit(4096);
                written = through ? write_atomically(target.path, c.bytes, Replace{std::nullopt, true, "app-tmp"})
                                  : write_atomically(target.path, std::string_view(c.bytes), 0600);
            }
            ASSERT_FALSE(written) << c.name << " through " << through;
            EXPECT_EQ(written.error().text(), c.expect_error) << c.name << " through " << through;
            EXPECT_TRUE(target.unchanged()) << c.name << " through " << through;
            std::error_code ec;
            // The error_code form is needed: the link that leads to itself makes the query fail,
            // and the other form would throw.
            if (fs::is_regular_file(target.path, ec)) {
                EXPECT_EQ(contents(target.path), "original") << c.name;
            }
        }
    }
}

TEST(ReadFile, ReadsUpToTheLimitAndRefusesMore) {
    support::TempDir dir;
    std::ofstream(dir / "ten") << "0123456789";
    struct Case {
        fs::path path;
        std::size_t limit;
        std::string expect;
    };
    // The limit is inclusive: ten bytes pass at 10 and fail at 9. A file that is too large gives
    // an error, not its first bytes.
    const Case cases[] = {
        {dir / "ten", 10, "0123456789"},
        {dir / "ten", 9, "error: File too large"},
        {dir / "ten", 0, "error: File too large"},
        {dir / "missing", 100, "error: No such file or directory"},
        {dir.path(), 100, "error: Is a directory"},
    };
    for (const auto& c : cases) {
        auto got = read_file(c.path, c.limit);
        EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.expect) << c.path << " " << c.limit;
    }
    // not_found() tells a missing file from other failures, so a caller can treat absence as
    // normal without hiding a real error.
    EXPECT_TRUE(read_file(dir / "missing", 1).error().not_found());
    EXPECT_FALSE(read_file(dir / "ten", 1).error().not_found());
}

// The kernel reports a size of 0 for /proc files; they are read to their end.
TEST(ReadFile, ReadsAFileWhoseSizeTheSystemDoesNotKnow) {
    // The limit is 1 MiB, far above what this file holds; a reader that trusted the reported size
    // of 0 would return nothing.
    auto got = read_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->starts_with("Name:")) << *got;
    EXPECT_NE(got->find("\nPid:"), std::string::npos);
}

TEST(TreeSize, FilesAndLinksByTheirOwnSizeNeverFollowed) {
    support::TempDir dir;
    for (auto folder : {"big", "tree/sub/deeper", "tree/sub/locked"}) fs::create_directories(dir / folder);
    write_plain(dir / "big/blob", std::string(100000, 'x'), 0644);
    write_plain(dir / "tree/a", "12345", 0644);
    write_plain(dir / "tree/sub/deeper/b", "123", 0600);
    write_plain(dir / "tree/sub/locked/c", "1234567", 0644);
    fs::permissions(dir / "tree/sub/locked", fs::perms::none);  // root reads it anyway; others skip it
    const fs::path link_target = dir / "big";
    fs::create_symlink(link_target, dir / "tree/sub/to-big");
    // The size of a link is the length of the path stored in it. Following it would add the 100000
    // bytes of the blob instead.
    const std::uint64_t link = link_target.native().size();
    // The seven bytes of "c" count only for root, who may enter the locked folder. For others it
    // is skipped, and the rest is still added up.
    const std::uint64_t locked = ::geteuid() == 0 ? 7 : 0;
    EXPECT_EQ(support::fs::tree_size(dir / "tree"), 5 + 3 + link + locked);
    // A missing path counts as 0 and is not an error.
    EXPECT_EQ(support::fs::tree_size(dir / "missing"), 0u);
    // Gives the owner access again, without which the temporary folder could not be emptied by an
    // ordinary user.
    fs::permissions(dir / "tree/sub/locked", fs::perms::owner_all);
}

// Every folder the program makes, whatever the umask: a data, log or runtime folder for the user alone, every
// other one (the parents made on the way to one included) written by the user only.
TEST(MakeFolders, EachNewFolderGetsTheBitsOfItsKindUnderEveryUmask) {
    using support::fs::Folder;
    struct Case {
        mode_t umask;
        std::function<bool(const fs::path&)> make;
        mode_t leaf, parents;
    };
    auto shared = [](const fs::path& p) { return support::fs::make_folders(p, Folder::Shared).has_value(); };
    auto private_ = [](const fs::path& p) { return support::fs::make_folders(p, Folder::Private).has_value(); };
    auto private_dir = [](const fs::path& p) { return make_private_dir(p).has_value(); };
    // Under 002 a shared folder still gets 0755, so group write is not granted even where the
    // umask allows it. Under 0277 the parents must be 0700: plain masking of 0755 would give 0500,
    // and nothing could be made inside them.
    const Case cases[] = {
        {002, shared, 0755, 0755},      {022, shared, 0755, 0755},      {077, shared, 0700, 0700},
        {002, private_, 0700, 0755},    {022, private_, 0700, 0755},    {0277, private_, 0700, 0700},
        {002, private_dir, 0700, 0755}, {022, private_dir, 0700, 0755}, {0, private_dir, 0700, 0755},
    };
    for (const auto& c : cases) {
        Umask mask(c.umask);
        support::TempDir dir;
        // Three levels are missing, so one call has to make both parents and the leaf, each with
        // the bits of its own kind.
        const fs::path leaf = dir / "a" / "b" / "leaf";
        ASSERT_TRUE(c.make(leaf)) << std::oct << c.umask;
        EXPECT_EQ(mode_of(leaf), c.leaf) << std::oct << c.umask;
        for (const auto& parent : {dir / "a", dir / "a" / "b"})
            EXPECT_EQ(mode_of(parent), c.parents) << std::oct << c.umask;
        // Made again, nothing changes, and a folder that was there keeps its bits.
        fs::permissions(dir / "a", fs::perms::owner_all | fs::perms::group_all);
        // The parent was widened to 0770 by hand. The second call succeeds and leaves that alone,
        // as only folders it makes get their bits set.
        ASSERT_TRUE(c.make(leaf));
        EXPECT_EQ(mode_of(dir / "a"), 0770u);
        EXPECT_EQ(mode_of(leaf), c.leaf);
    }
}

TEST(MakeFolders, AFileInTheWayFails) {
    support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // The path runs through a regular file, so the folder cannot be made. The error is the
    // system's own code for that.
    auto made = support::fs::make_folders(dir / "file" / "sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, ENOTDIR);
}

TEST(MakePrivateDir, LeavesAFolderThatExistsAsItIs) {
    Umask mask(022);
    support::TempDir dir;
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Without a second argument an existing folder keeps its bits: 0750 stays and is not narrowed
    // to 0700.
    ASSERT_TRUE(make_private_dir(dir / "shared"));
    EXPECT_EQ(mode_of(dir / "shared"), 0750u);
}

TEST(MakePrivateDir, FailsWhereAFileStandsInTheWay) {
    support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    auto made = make_private_dir(dir / "file" / "pictures");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "Not a directory");
}

// What becomes of a folder that is already there, by whom it belongs to and how it is reached.
TEST(MakePrivateDir, ExistingFolderTable) {
    // Giving a folder to another user takes root, so "ours" in the table means user 0.
    BL_RUN_AS_ROOT();
    using support::fs::Existing;
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        Existing existing;
        mode_t bits;
        uid_t owner;
        bool through_link;
        int error;                  // 0: made
        // Holds the old bits when the call narrowed the folder, and nothing when there was no
        // change, so a caller can tell whether it altered something.
        std::optional<mode_t> was;  // what the result reports
        mode_t after;
    };
    // Narrowing takes only the group's and others' bits: 02775 becomes 02700 and keeps
    // set-group-id. Narrow accepts a link to a folder of ours, while Own refuses a link outright.
    // Where the call is refused, the bits stay as they were.
    const Case cases[] = {
        {"ours open to all, kept", Existing::Keep, 0755, 0, false, 0, std::nullopt, 0755},
        {"ours open to all", Existing::Narrow, 0755, 0, false, 0, 0755, 0700},
        {"ours with set-group-id", Existing::Narrow, 02775, 0, false, 0, 02775, 02700},
        {"ours already private", Existing::Narrow, 0700, 0, false, 0, std::nullopt, 0700},
        {"another's", Existing::Narrow, 0755, kNobody, false, EPERM, std::nullopt, 0755},
        {"another's through a link", Existing::Narrow, 0777, kNobody, true, EPERM, std::nullopt, 0777},
        {"ours through a link", Existing::Narrow, 0750, 0, true, 0, 0750, 0700},
        {"ours, must be own", Existing::Own, 0777, 0, false, 0, 0777, 0700},
        {"another's, must be own", Existing::Own, 0700, kNobody, false, EPERM, std::nullopt, 0700},
        {"a link, must be own", Existing::Own, 0755, 0, true, EPERM, std::nullopt, 0755},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const fs::path real = dir / "real";
        fs::create_directory(real);
        // Set with chmod because the umask cuts the bits a folder is created with.
        ASSERT_EQ(::chmod(real.c_str(), c.bits), 0);
        ASSERT_EQ(::chown(real.c_str(), c.owner, c.owner), 0);
        fs::path named = real;
        if (c.through_link) {
            named = dir / "link";
            fs::create_directory_symlink(real, named);
        }
        auto made = make_private_dir(named, c.existing);
        if (c.error != 0) {
            ASSERT_FALSE(made) << c.name;
            EXPECT_EQ(made.error().code, c.error) << c.name;
        } else {
            ASSERT_TRUE(made) << c.name << ": " << made.error().message();
            EXPECT_EQ(*made, c.was) << c.name;
        }
        // Asked of the real folder: mode_of() does not follow links and would report the link's
        // own bits.
        EXPECT_EQ(mode_of(real), c.after) << c.name;
    }
}

TEST(MakePrivateDir, AFileAtTheNameIsNoFolderWhateverIsKept) {
    using support::fs::Existing;
    // Own gives EPERM here, as it does for another user's folder; the other two report that the
    // name is not a folder.
    const std::pair<Existing, int> cases[] = {
        {Existing::Keep, ENOTDIR}, {Existing::Narrow, ENOTDIR}, {Existing::Own, EPERM}};
    for (const auto& [existing, error] : cases) {
        support::TempDir dir;
        { std::ofstream(dir / "pictures") << "a file"; }
        auto made = make_private_dir(dir / "pictures", existing);
        ASSERT_FALSE(made) << int(existing);
        EXPECT_EQ(made.error().code, error) << int(existing);
        EXPECT_EQ(contents(dir / "pictures"), "a file");
    }
}

TEST(MakePrivateFile, CreatesOrNarrowsAndKeepsTheContent) {
    // Under 002 an ordinary create would give 0664, so 0600 shows that the mode does not depend on
    // the umask.
    Umask mask(002);
    support::TempDir dir;
    auto made = support::fs::make_private_file(dir / "new");
    ASSERT_TRUE(made);
    // Success returns the path of the file that was made private.
    EXPECT_EQ(*made, dir / "new");
    EXPECT_EQ(mode_of(dir / "new"), 0600u);
    EXPECT_EQ(contents(dir / "new"), "");

    { std::ofstream(dir / "old") << "kept"; }
    // chmod sets 0664 whatever the umask, so there are bits for the call to take away.
    ASSERT_EQ(::chmod((dir / "old").c_str(), 0664), 0);
    ASSERT_TRUE(support::fs::make_private_file(dir / "old"));
    EXPECT_EQ(mode_of(dir / "old"), 0600u);
    EXPECT_EQ(contents(dir / "old"), "kept");

    // Leaving a missing file alone counts as success and returns its path. On failure value_or("")
    // gives an empty path, which does not match.
    EXPECT_EQ(support::fs::make_private_file(dir / "absent", support::fs::Missing::Leave).value_or(""), dir / "absent");
    EXPECT_FALSE(fs::exists(dir / "absent"));
    fs::create_directory(dir / "folder");
    EXPECT_EQ(support::fs::make_private_file(dir / "folder").error().code, EISDIR);
}

// A link the user made leads to the file that is made private; another user's file, or one in a folder others may
// write, is refused and left as it was, wherever the links lead.
TEST(MakePrivateFile, FollowsLinksToAFileOnlyThisUserCanChange) {
    // The table gives files and folders to another user, which takes root; "ours" is user 0.
    BL_RUN_AS_ROOT();
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        uid_t file_owner;
        // The bits of the folder that holds the file. Whoever may write there could swap the file
        // for another, so private bits on the file alone are not enough.
        mode_t folder_bits;
        uid_t folder_owner;
        bool linked;
        int error;  // 0: made private
        mode_t after;
    };
    // The sticky folder 01777 is refused too, though others cannot remove our file there. In the
    // last case the folder is open to its owner only, but the owner is someone else.
    const Case cases[] = {
        {"ours", 0, 0700, 0, false, 0, 0600},
        {"ours through a link", 0, 0700, 0, true, 0, 0600},
        {"another's", kNobody, 0700, 0, false, EPERM, 0666},
        {"another's through a link", kNobody, 0700, 0, true, EPERM, 0666},
        {"ours in a folder the group may write", 0, 0770, 0, true, EPERM, 0666},
        {"ours in a folder all may write", 0, 01777, 0, true, EPERM, 0666},
        {"ours in another's folder", 0, 0755, kNobody, true, EPERM, 0666},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const fs::path folder = dir / "disk";
        fs::create_directory(folder);
        const fs::path real = folder / "brimlatch.db";
        // The file starts at 0666, so a refused case shows that its bits were left alone.
        write_plain(real, "kept", 0666);
        ASSERT_EQ(::chown(real.c_str(), c.file_owner, c.file_owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_bits), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        fs::path named = real;
        if (c.linked) {
            named = dir / "link";
            // A relative link is read from the folder it stands in, here the temporary one, so it
            // holds "disk/brimlatch.db".
            fs::create_symlink(fs::relative(real, dir.path()), named);
        }
        auto made = support::fs::make_private_file(named);
        if (c.error != 0) {
            ASSERT_FALSE(made) << c.name;
            EXPECT_EQ(made.error().code, c.error) << c.name;
        } else {
            ASSERT_TRUE(made) << c.name << ": " << made.error().message();
            // The path returned is the real file, not the link it was reached by.
            EXPECT_EQ(*made, real) << c.name;
        }
        EXPECT_EQ(mode_of(real), c.after) << c.name;
        EXPECT_EQ(contents(real), "kept") << c.name;
    }
}

TEST(MakeUniquePrivateDir, EachCallMakesANewPrivateFolder) {
    Umask mask(022);
    support::TempDir dir;
    auto first = support::fs::make_unique_private_dir(dir.path(), "brimlatch-7-");
    // The same prefix as before: the folders must differ through the part added behind it, not
    // through what the caller passes.
    auto second = support::fs::make_unique_private_dir(dir.path(), "brimlatch-7-");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const auto& made : {*first, *second}) {
        EXPECT_EQ(made.parent_path(), dir.path());
        EXPECT_TRUE(made.filename().string().starts_with("brimlatch-7-")) << made;
        // Six characters are added to the prefix, and the name holds nothing else.
        EXPECT_EQ(made.filename().string().size(), std::string("brimlatch-7-").size() + 6) << made;
        EXPECT_EQ(mode_of(made), 0700u);
    }
    // The parent must exist; it is not made on the way.
    EXPECT_FALSE(support::fs::make_unique_private_dir(dir / "missing", "x-"));
}

TEST(CopyNewFile, CopiesWithTheExactModeAndNeverOverwrites) {
    // Under 077 the 0640 asked for below would become 0600 if the copy left its mode to the umask.
    Umask mask(077);
    struct Case {
        std::string name;
        std::function<void(const fs::path& to)> arrange;
        std::string expect;  // "copied", "kept" or the error text
        std::string at_to;   // what the name holds afterwards: the file's text, "link" or "missing"
    };
    // Any thing at the target name, even a link that leads nowhere, means "kept": the call
    // succeeds with false and leaves it. In the last case the copy breaks off, and no partial file
    // may stand at the name.
    const Case cases[] = {
        {"a new name", [](const fs::path&) {}, "copied", "picture"},
        {"a file already there", [](const fs::path& to) { write_plain(to, "older", 0644); }, "kept", "older"},
        {"a link that leads nowhere", [](const fs::path& to) { fs::create_symlink("nowhere", to); }, "kept", "link"},
        {"a folder in the way", [](const fs::path& to) { fs::create_directory(to); }, "kept", "folder"},
        {"a big file cut off by the disk", [](const fs::path&) {}, "File too large", "missing"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const bool big = c.name == "a big file cut off by the disk";
        write_plain(dir / "from", big ? std::string(200000, 'x') : "picture", 0644);
        // The target gets a folder of its own, so the names checked at the end do not include the
        // source.
        fs::create_directory(dir / "into");
        const fs::path to = dir / "into" / "pic.png";
        c.arrange(to);
        support::OsResult<bool> copied;
        {
            std::optional<FileSizeLimit> limit;
            // Set only after the 200000-byte source has been written, which would itself fail
            // under the limit of 100000. The limit ends with the block.
            if (big) limit.emplace(100000);
            copied = support::fs::copy_new_file(dir / "from", to, 0640);
        }
        // Three outcomes come out of one result: an error, true for a copy made, and false for a
        // name already taken.
        const std::string got = !copied ? copied.error().text() : *copied ? "copied" : "kept";
        EXPECT_EQ(got, c.expect) << c.name;
        std::string held = "missing";
        // Links are asked about first because exists() follows them: the one that leads nowhere
        // would pass for missing.
        if (fs::is_symlink(to)) held = "link";
        else if (fs::is_directory(to)) held = "folder";
        else if (fs::exists(to)) held = contents(to);
        EXPECT_EQ(held, c.at_to) << c.name;
        if (c.expect == "copied") {
            EXPECT_EQ(mode_of(to), 0640u) << c.name;
        }
        // Neither a copy nor a failure leaves its temporary file behind.
        std::vector<std::string> expect_names;
        if (held != "missing") expect_names.push_back("pic.png");
        EXPECT_EQ(names_in(dir / "into"), expect_names) << c.name;
    }
}

TEST(CopyNewFile, AMissingSourceFailsAndCreatesNothing) {
    support::TempDir dir;
    auto copied = support::fs::copy_new_file(dir / "missing", dir / "to", 0600);
    ASSERT_FALSE(copied);
    // The caller can tell a missing source from other failures, and the target name stays free.
    EXPECT_TRUE(copied.error().not_found());
    EXPECT_FALSE(fs::exists(dir / "to"));
}

// Locks are held per open file, so a second open in this process stands for another process.
TEST(LockExclusiveUntil, GivesUpAtTheDeadlineWhileHeldAndTakesTheLockOnceFree) {
    support::TempDir dir;
    const auto path = dir.path() / "lock";
    // The result must stay alive through the next check, as its descriptor holds the lock.
    auto held = support::fs::lock_exclusive(path);
    ASSERT_TRUE(held) << held.error().message();

    // A deadline of now means that the call gives up without waiting while the lock is held.
    auto waited = support::fs::lock_exclusive_until(path, std::chrono::steady_clock::now());
    ASSERT_TRUE(waited) << waited.error().message();
    // Running out of time is not an error: the call succeeds but hands back no lock.
    EXPECT_FALSE(*waited);

    *held = support::Fd();
    // The assignment above closed the first descriptor, which ended its lock, so even a deadline
    // already reached is enough to take it.
    auto taken = support::fs::lock_exclusive_until(path, std::chrono::steady_clock::now());
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(*taken);
    // And it is a real lock: the next one waits in vain.
    auto next = support::fs::lock_exclusive_until(path, std::chrono::steady_clock::now());
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
}

TEST(LockExclusiveUntil, NeverFollowsALink) {
    support::TempDir dir;
    // The link leads to a name that does not exist. An open that followed it and creates the file
    // would make "elsewhere", which the last check rules out.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "lock");
    EXPECT_FALSE(support::fs::lock_exclusive_until(dir.path() / "lock", std::chrono::steady_clock::now()));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Nothing another program puts at a name can hold the reader: a pipe, a device, a socket and a folder are refused
// at once, a link only when it is not wanted, and a file over the limit before it is read.
TEST(ReadOutside, RegularFilesOnlyWithinTheLimit) {
    support::TempDir dir;
    std::ofstream(dir / "ten") << "0123456789";
    // Nobody has the pipe open for writing, so an ordinary open for reading would block and hang
    // the test.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "ten", dir / "link");
    // /dev/zero has no end, so it must be turned away for what it is and not by reading it up to
    // the limit.
    fs::create_symlink("/dev/zero", dir / "zero");
    using support::fs::Links;
    struct Case {
        fs::path path;
        std::size_t limit;
        Links links;
        std::string expect;
    };
    // A refused link gives the error of a link loop. With links followed, what they lead to
    // decides: the file is read, the device is refused just as when named directly.
    const Case cases[] = {
        {dir / "ten", 10, Links::Refuse, "0123456789"},
        {dir / "ten", 9, Links::Follow, "error: File too large"},
        {dir / "link", 10, Links::Follow, "0123456789"},
        {dir / "link", 10, Links::Refuse, "error: Too many levels of symbolic links"},
        {dir / "pipe", 10, Links::Follow, "error: No such device or address"},
        {dir / "zero", 10, Links::Follow, "error: No such device or address"},
        {"/dev/null", 10, Links::Follow, "error: No such device or address"},
        {dir.path(), 10, Links::Follow, "error: Is a directory"},
        {dir / "missing", 10, Links::Follow, "error: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto got = support::fs::read_outside(c.path, c.limit, c.links);
        EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.expect) << c.path;
    }
}

// A user reads what stands at the name, a home file by its short name; the system's wording stays in text().
TEST(ReadOutside, AFileThatIsNotARegularOneIsSaidSoInWords) {
    support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / ".bashrc").c_str(), 0600), 0);
    const char* before = std::getenv("HOME");
    // Copied before the change below: the pointer from getenv may no longer hold once setenv
    // replaces the variable.
    const std::string kept = before ? before : "";
    // Makes the temporary folder the home, so a file in it is expected to be named with "~/".
    setenv("HOME", dir.path().c_str(), 1);
    struct Case {
        fs::path path;
        std::string said;
    };
    const Case cases[] = {
        {dir / ".bashrc", "~/.bashrc is not a regular file"},
        {"/dev/null", "/dev/null is not a regular file"},
    };
    for (const auto& c : cases) {
        auto got = support::fs::read_outside(c.path, 10, support::fs::Links::Follow);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().message(), c.said);
        EXPECT_EQ(got.error().text(), "No such device or address");
    }
    // HOME is removed if it was unset before, as an empty value would not be the same as none.
    if (before) setenv("HOME", kept.c_str(), 1);
    else unsetenv("HOME");
}

TEST(CopyNewFile, APipeAtTheSourceIsRefusedWithoutWaiting) {
    support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto copied = support::fs::copy_new_file(dir / "pipe", dir / "copy", 0600);
    ASSERT_FALSE(copied);
    // ENXIO is the code behind the "No such device or address" that read_outside() gives for a
    // pipe, so both refuse it in the same way.
    EXPECT_EQ(copied.error().code, ENXIO);
    EXPECT_FALSE(fs::exists(dir / "copy"));
}
