#include "support/testing/rerun.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

// The first run makes a folder with a file in it and names it to the run under the wrapper, which finds it gone:
// the process image is replaced, so the folder's own destructor never runs.
TEST(RerunUnder, LeavesNoFolderOfTheFirstRunBehind) {
    std::optional<support::TempDir> first;
    if (std::getenv("BL_TEST_RERUN_MARK") == nullptr) {
        first.emplace();
        std::ofstream(first->path() / "data") << "from the first run";
        setenv("BL_TEST_RERUN_FIRST_FOLDER", first->path().c_str(), 1);
    }
    support::testing::rerun_under("BL_TEST_RERUN_MARK", {"env"});
    const char* folder = std::getenv("BL_TEST_RERUN_FIRST_FOLDER");
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

}  // namespace
