#include "brimlatch_lib/shell/crash.hpp"

#include <gtest/gtest.h>

#include "read_file.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sys/stat.h>

#include "support/channel.hpp"
#include "support/temp_dir.hpp"

namespace brimlatch_lib::shell::crash {
namespace {

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    support::TempDir tmp_;
};

TEST_F(CrashTest, UncaughtExceptionOnTheMainThreadIsReportedToStderrAndAPrivateFileAndEnds) {
    { std::ofstream(tmp_ / "brimlatch-crash.log") << "an earlier crash that is much longer than the new report"; }
    ::chmod((tmp_ / "brimlatch-crash.log").c_str(), 0644);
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
    EXPECT_TRUE(report.starts_with("Brimlatch 0.9.0 crashed: uncaught exception of type std::runtime_error: "
                                   "the disk is on fire\n\n"))
        << report;
    EXPECT_EQ(report.find("earlier crash"), std::string::npos);
    EXPECT_TRUE(report.ends_with("\n"));
    struct stat st{};
    ASSERT_EQ(::stat((tmp_ / "brimlatch-crash.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashTest, UncaughtExceptionOnAnotherThreadEndsOnlyThatThread) {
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
    EXPECT_TRUE(report.starts_with("Brimlatch 0.9.0 crashed: thread bl-ipc: uncaught exception of type "
                                   "std::logic_error: bad line\n\n"))
        << report;
    struct stat st{};
    ASSERT_EQ(::stat((tmp_ / "brimlatch-crash.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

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
    EXPECT_EXIT({ install(); fatal("Failed to setup app: boom"); }, ::testing::ExitedWithCode(101),
                "crashed: Failed to setup app: boom");
    EXPECT_EQ(read_file(victim), "keep me");
}

}  // namespace
}  // namespace brimlatch_lib::shell::crash
