/*
 * Makes child processes crash and checks what the crash reporter leaves behind. Each case calls
 * install() inside EXPECT_EXIT and then brings about one ending: an uncaught exception, a signal,
 * a direct fatal() or a used-up stack. EXPECT_EXIT matches the child's exit status and stderr,
 * after which the parent reads the report file the child wrote into the folder TMPDIR names. What
 * a case puts at the report's name beforehand decides whether the report goes there or into a new
 * file beside it.
 */
#include "brimlatch_lib/shell/crash.hpp"

#include <gtest/gtest.h>

#include "read_file.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "support/channel.hpp"
#include "support/thread.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/as_root.hpp"

namespace brimlatch_lib::shell::crash {
namespace {

// Gives each test its own TMPDIR. The variable is set in the parent, so the child that EXPECT_EXIT
// starts inherits it and both look in the same folder.
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    support::TempDir tmp_;
};

TEST_F(CrashTest, UncaughtExceptionOnTheMainThreadIsReportedToStderrAndAPrivateFileAndEnds) {
    { std::ofstream(tmp_ / "brimlatch-crash.log") << "an earlier crash that is much longer than the new report"; }
    ::chmod((tmp_ / "brimlatch-crash.log").c_str(), 0644);
    // The block runs in a child, so neither the installed handlers nor the exit reaches the test
    // process. The noexcept lambda turns the escaping exception into std::terminate, before any
    // handler of the test framework could catch it.
    EXPECT_EXIT(
        {
            install();
            // Nothing on the main thread catches it, as with an exception that leaves a toolkit callback.
            auto fire = [] { throw std::runtime_error("the disk is on fire"); };
            [&]() noexcept { fire(); }();
        },
        ::testing::ExitedWithCode(101),
        "^Brimlatch 0\\.9\\.0 crashed: uncaught exception of type std::runtime_error: the disk is on fire\n\n");
    auto report = read_file(tmp_ / "brimlatch-crash.log");
    EXPECT_TRUE(
        report.starts_with("Brimlatch 0.9.0 crashed: uncaught exception of type std::runtime_error: "
                           "the disk is on fire\n\n"))
        << report;
    EXPECT_EQ(report.find("earlier crash"), std::string::npos);
    EXPECT_TRUE(report.ends_with("\n"));
    struct stat st {};
    ASSERT_EQ(::stat((tmp_ / "brimlatch-crash.log").c_str(), &st), 0);
    // The mask drops the file type bits. The old file was set to 0644, so 0600 here also shows
    // that its wider permissions do not survive.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashTest, UncaughtExceptionOnAnotherThreadEndsOnlyThatThread) {
    // Each thread is joined before the next starts, which fixes the order of the reports. Reaching
    // exit code 0 proves that the process outlived both, and the ".*" in the pattern spans the
    // lines between them.
    EXPECT_EXIT(
        {
            install();
            support::NamedThread("bl-note-images", [] { throw std::runtime_error("the disk is on fire"); }).join();
            support::NamedThread("bl-ipc", [] { throw std::logic_error("bad line"); }).join();
            std::fputs("still running\n", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^Brimlatch 0\\.9\\.0 crashed: thread bl-note-images: uncaught exception of type std::runtime_error: the disk "
        "is on fire\n\n.*Brimlatch 0\\.9\\.0 crashed: thread bl-ipc: .*still running\n$");
    // The file holds the latest report, which names its thread.
    auto report = read_file(tmp_ / "brimlatch-crash.log");
    EXPECT_TRUE(
        report.starts_with("Brimlatch 0.9.0 crashed: thread bl-ipc: uncaught exception of type "
                           "std::logic_error: bad line\n\n"))
        << report;
    struct stat st {};
    ASSERT_EQ(::stat((tmp_ / "brimlatch-crash.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// KilledBySignal demands death by the signal itself; a handler that reported and then called exit
// would fail here.
TEST_F(CrashTest, FatalSignalIsReportedAndEndsWithTheSignal) {
    EXPECT_EXIT(
        {
            install();
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "^Brimlatch 0\\.9\\.0 crashed: signal SIGSEGV");
    EXPECT_TRUE(read_file(tmp_ / "brimlatch-crash.log").starts_with("Brimlatch 0.9.0 crashed: signal SIGSEGV"));
}

TEST_F(CrashTest, ALinkPlantedAtTheReportNameIsNotFollowed) {
    auto victim = tmp_ / "victim";
    { std::ofstream(victim) << "keep me"; }
    std::filesystem::create_symlink(victim, tmp_ / "brimlatch-crash.log");
    // Only the link's target is checked afterwards: stderr must still carry the message, whatever
    // becomes of the file.
    EXPECT_EXIT(
        {
            install();
            fatal("Failed to setup app: boom");
        },
        ::testing::ExitedWithCode(101), "crashed: Failed to setup app: boom");
    EXPECT_EQ(read_file(victim), "keep me");
}

// Runs a shell script as another user of the machine, as a second account sharing the temporary folder would.
int as_other_user(const std::string& script) {
    // The script stands inside single quotes, so it must not contain any itself.
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + script + "'";
    return std::system(command.c_str());
}

// The dot at the end of the prefix leaves out the planted name itself, so only files made beside
// it are returned.
std::vector<std::filesystem::path> reports_beside(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("brimlatch-crash.log.")) out.push_back(entry.path());
    return out;
}

// What another user, or a link, leaves at the report's name: the report never goes into it, and goes instead
// to a new file that only this user can read.
TEST_F(CrashTest, AReportNameThatIsNotOursOnlyGetsANewPrivateFileBesideIt) {
    // Taking on another uid in as_other_user needs root's privileges.
    BL_RUN_AS_ROOT();
    struct Case {
        const char* name;
        std::string plant;  // a script run as another user in the shared folder, or empty
        bool hard_link;     // a second name of one of our own files
        std::string left;   // what the planted name then holds
    };
    const Case cases[] = {
        {"a file of another user that all may write", "umask 0; printf planted > brimlatch-crash.log", false,
         "planted"},
        {"a pipe of another user", "umask 0; mkfifo brimlatch-crash.log", false, ""},
        {"a second name of a file of ours", "", true, "keep me"},
    };
    // The other user reaches the shared folder through the test's own.
    std::filesystem::permissions(tmp_.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    for (const auto& c : cases) {
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        // TMPDIR is back on tmp_ at this point, because the round before left it on its own shared
        // folder.
        support::TempDir shared;
        // This is mode 1777, as on a usual /tmp: everyone may create files, but the sticky bit
        // keeps users from removing each other's.
        std::filesystem::permissions(shared.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
        ::setenv("TMPDIR", shared.path().c_str(), 1);
        const auto planted = shared / "brimlatch-crash.log";
        if (c.hard_link) {
            {
                std::ofstream(shared / "victim") << "keep me";
            }
            std::filesystem::create_hard_link(shared / "victim", planted);
        } else {
            ASSERT_EQ(as_other_user("cd " + shared.path().string() + " && " + c.plant), 0) << c.name;
        }
        EXPECT_EXIT(
            {
                install();
                fatal("Failed to setup app: boom");
            },
            ::testing::ExitedWithCode(101), "crashed: Failed to setup app: boom")
            << c.name;
        struct stat st {};
        // lstat looks at the name itself, so a link put in its place would not pass for the file
        // behind it.
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << c.name;
        // The pipe is not read, since opening one without a writer would block the test.
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(planted), c.left) << c.name;
        }
        // The owner is still the other user, so the planted entry was neither replaced nor taken
        // over.
        if (!c.hard_link) {
            EXPECT_EQ(st.st_uid, 65534u) << c.name;
        }

        auto reports = reports_beside(shared.path());
        // Must stop the case on failure, as the lines below use reports[0].
        ASSERT_EQ(reports.size(), 1u) << c.name;
        ASSERT_EQ(::lstat(reports[0].c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        EXPECT_TRUE(read_file(reports[0]).starts_with("Brimlatch 0.9.0 crashed: Failed to setup app: boom\n\n"))
            << c.name;
    }
}

// Being volatile, it has to be read anew on each call. Depth counts up from 0, so it does not meet
// -1 before the stack runs out.
volatile int never = -1;

// Deep enough to use up any stack; the compiler cannot see that it never ends.
[[gnu::noinline]] int recurse(int depth) {
    // The volatile array makes each call take at least 512 bytes, so a stack of 8 MiB is gone
    // after at most 16384 calls.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == never) return 0;
    // The addition after the call keeps it from being a tail call, which could become a loop that
    // uses no stack.
    return recurse(depth + 1) + frame[0];
}

// The signal arrives with the normal stack used up, so a handler can only run on a separate one.
TEST_F(CrashTest, StackOverflowIsStillReported) {
    EXPECT_EXIT(
        {
            install();
            std::exit(recurse(0));
        },
        ::testing::KilledBySignal(SIGSEGV), "^Brimlatch 0\\.9\\.0 crashed: signal SIGSEGV");
    auto report = read_file(tmp_ / "brimlatch-crash.log");
    EXPECT_TRUE(report.starts_with("Brimlatch 0.9.0 crashed: signal SIGSEGV")) << report;
}

}  // namespace
}  // namespace brimlatch_lib::shell::crash
