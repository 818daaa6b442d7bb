#pragma once
// Running one test as a user without rights of its own. Root writes into any file and folder whatever their
// modes, so a test of what such a user meets runs itself again, when it finds itself root, as the user nobody
// (setpriv from util-linux): the same program with that test alone, in a folder handed over to that user.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace support::testing {

class Unprivileged {
public:
    static constexpr uid_t nobody = 65534;

    // As root, runs the current test again as nobody and records that run's outcome as this test's; otherwise
    // (a user of no special rights, or that second run) only finds the folder to work in.
    Unprivileged() {
        if (const char* handed = std::getenv(kFolderVariable)) {
            folder_ = handed;
            return;
        }
        own_.emplace();
        folder_ = own_->path();
        if (::geteuid() != 0) {
            std::printf("not root: the test meets the rights of uid %u itself\n", unsigned(::geteuid()));
            return;
        }
        ran_elsewhere_ = true;
        rerun();
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

    // The test ran as nobody in another process; this one only returns.
    bool ran_elsewhere() const { return ran_elsewhere_; }
    // Where the test works: the folder handed over, or a new one of this user's.
    const std::filesystem::path& folder() const { return folder_; }

private:
    static constexpr const char* kFolderVariable = "BL_UNPRIVILEGED_DIR";

    void rerun() {
        ASSERT_EQ(::chown(folder_.c_str(), nobody, nobody), 0);
        // nobody may not pass through the folders that hold this program (a checkout in root's private home): it
        // runs a link or copy of it in a folder of its own that anyone can enter.
        shelf_.emplace();
        ASSERT_EQ(::chmod(shelf_->path().c_str(), 0755), 0);
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        const auto program = shelf_->path() / self.filename();
        std::error_code ec;
        std::filesystem::create_hard_link(self, program, ec);
        if (ec) std::filesystem::copy_file(self, program, ec);
        if (ec)
            GTEST_SKIP() << "needs a copy of " << self
                         << " that nobody can run, and none can be made: " << ec.message();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        process::Options o;
        o.program = "setpriv";
        o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", program.string(),
                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
        o.env = {{kFolderVariable, folder_.string()}};
        auto ran = process::capture(o);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_TRUE(ran->exit.success()) << ran->out << ran->err;
        EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out << ran->err;
    }

    std::optional<TempDir> own_;
    std::optional<TempDir> shelf_;
    std::filesystem::path folder_;
    bool ran_elsewhere_ = false;
};

}  // namespace support::testing
