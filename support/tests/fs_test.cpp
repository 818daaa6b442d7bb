#include "support/fs.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using support::fs::make_private_dir;
using support::fs::read_file;
using support::fs::write_atomically;

namespace {

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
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
        rlimit limit{bytes, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};

}  // namespace

TEST(WriteAtomically, GivesExactlyTheModeAskedForAndLeavesNoTemporaryFile) {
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

TEST(WriteAtomically, ReplacesTheOldFileAndTakesTheNewMode) {
    support::TempDir dir;
    const fs::path target = dir / "pins";
    std::ofstream(target) << "an older and longer text";
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    const std::uint8_t bytes[] = {0, 1, 2, 0xFF};
    ASSERT_TRUE(write_atomically(target, std::span<const std::uint8_t>(bytes), 0600));
    EXPECT_EQ(contents(target), std::string("\0\1\2\xFF", 4));
    EXPECT_EQ(mode_of(target), 0600u);
}

// A link at the target is replaced by the new file: whatever it pointed to is not written through it.
TEST(WriteAtomically, ReplacesALinkInsteadOfFollowingIt) {
    support::TempDir dir;
    const fs::path elsewhere = dir / "someone-elses-file";
    std::ofstream(elsewhere) << "keep me";
    fs::create_symlink(elsewhere, dir / "hook.sh");
    ASSERT_TRUE(write_atomically(dir / "hook.sh", std::string_view("new"), 0600));
    EXPECT_FALSE(fs::is_symlink(dir / "hook.sh"));
    EXPECT_EQ(contents(dir / "hook.sh"), "new");
    EXPECT_EQ(contents(elsewhere), "keep me");
}

TEST(WriteAtomically, AFailedWriteKeepsTheOriginalAndRemovesItsTemporaryFile) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& target)> arrange;
        std::string bytes;
        std::string expect_error;
    };
    const Case cases[] = {
        {"the disk refuses the bytes",
         [](const fs::path& target) { std::ofstream(target) << "original"; },
         std::string(8192, 'x'), "File too large"},
        {"the target is a folder", [](const fs::path& target) { fs::create_directories(target / "inside"); }, "new",
         "Is a directory"},
        {"the folder is missing", [](const fs::path&) {}, "new", "No such file or directory"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const fs::path target = c.name == "the folder is missing" ? dir / "gone" / "file" : dir / "file";
        c.arrange(target);
        const auto before = names_in(dir.path());
        support::OsResult<void> written;
        {
            FileSizeLimit limit(4096);
            written = write_atomically(target, std::string_view(c.bytes), 0600);
        }
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().text(), c.expect_error) << c.name;
        EXPECT_EQ(names_in(dir.path()), before) << c.name;
        if (fs::is_regular_file(target)) {
            EXPECT_EQ(contents(target), "original") << c.name;
        }
    }
}

TEST(ReadFile, ReadsUpToTheLimitAndRefusesMore) {
    support::TempDir dir;
    std::ofstream(dir / "ten") << "0123456789";
    struct Case { fs::path path; std::size_t limit; std::string expect; };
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
    EXPECT_TRUE(read_file(dir / "missing", 1).error().not_found());
    EXPECT_FALSE(read_file(dir / "ten", 1).error().not_found());
}

// The kernel reports a size of 0 for /proc files; they are read to their end.
TEST(ReadFile, ReadsAFileWhoseSizeTheSystemDoesNotKnow) {
    auto got = read_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->starts_with("Name:")) << *got;
    EXPECT_NE(got->find("\nPid:"), std::string::npos);
}

TEST(MakePrivateDir, MakesTheFolderPrivateAndItsParentsAsUsual) {
    Umask mask(022);
    support::TempDir dir;
    const fs::path leaf = dir / "a" / "b" / "pictures";
    ASSERT_TRUE(make_private_dir(leaf));
    EXPECT_EQ(mode_of(leaf), 0700u);
    EXPECT_EQ(mode_of(dir / "a"), 0755u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0755u);
}

TEST(MakePrivateDir, LeavesAFolderThatExistsAsItIs) {
    Umask mask(022);
    support::TempDir dir;
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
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
