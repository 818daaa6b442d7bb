// The mise adapter against the real mise (the release binary of the npm package @jdxcode/mise-linux-x64, a
// development package of the pages), in a home of its own and offline: the versions it is asked for are made
// beforehand as mise lays them out, so nothing is fetched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "bl_runtimes/mise.hpp"
#include "bl_runtimes/system.hpp"
#include "fake_home.hpp"
#include "support/process.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;

namespace {

const fs::path real_mise = BL_REAL_MISE;

class RealMise : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(real_mise.c_str(), X_OK) != 0)
            GTEST_SKIP() << "the real mise is not installed at " << real_mise << ": run npm ci in ui";
        setenv("MISE_OFFLINE", "1", 1);
        // mise trusts every file on a machine it takes for a CI runner, which these variables say; a user's desktop
        // is not one, and the CI run that runs this test is.
        for (const char* name : kRunnerMarks) {
            if (const char* value = std::getenv(name)) marks_.emplace_back(name, value);
            unsetenv(name);
        }
        auto node = h.home() / ".local/share/mise/installs/node/18.19.0/bin/node";
        write_file(node, "#!/bin/sh\necho v18.19.0\n", true);
    }
    void TearDown() override {
        unsetenv("MISE_OFFLINE");
        for (const auto& [name, value] : marks_) setenv(name.c_str(), value.c_str(), 1);
    }

    System system() const {
        return System::from_probe(h.probe({}, {{"mise", {real_mise.string(), "2026.9.15 linux-x64 (2026-09-27)"}}}));
    }

    // `mise env` in the folder, as a shell opened there would run it.
    support::process::Captured env_in(const fs::path& folder) const {
        support::process::Options options;
        options.program = real_mise.string();
        options.args = {"env"};
        options.cwd = folder;
        auto done = support::process::capture(options);
        EXPECT_TRUE(done) << done.error().message();
        return done ? *done : support::process::Captured{};
    }

    static constexpr const char* kRunnerMarks[] = {"CI",
                                                   "CONTINUOUS_INTEGRATION",
                                                   "BUILD_NUMBER",
                                                   "RUN_ID",
                                                   "GITHUB_ACTIONS",
                                                   "GITLAB_CI",
                                                   "BUILDKITE",
                                                   "TF_BUILD",
                                                   "JENKINS_URL",
                                                   "TEAMCITY_VERSION"};
    std::vector<std::pair<std::string, std::string>> marks_;
    FakeHome h;
};

}  // namespace

TEST_F(RealMise, APinTrustsNothingForTheUser) {
    auto project = h.root() / "cloned";
    const std::string config = "[env]\n_.source = \"./scripts/env.sh\"\n";
    write_file(project / "mise.toml", config);
    write_file(project / "scripts/env.sh", "touch \"$HOME/sourced\"\n");

    auto pinned = system().set_project(project, "node", "18.19.0");
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().kind, Error::Kind::Failed);
    const auto pin = (project / "mise.toml").string();
    EXPECT_EQ(pinned.error().message(), "mise does not trust " + pin +
                                            ", so nothing was pinned: a trusted file may run code in every shell "
                                            "opened there. If you trust it, run `mise trust " +
                                            pin + "` and pin again.");
    EXPECT_EQ(read_file(project / "mise.toml"), config);

    // A shell opened there later: mise still refuses the file, and its source never ran.
    auto later = env_in(project);
    EXPECT_FALSE(later.exit.success());
    EXPECT_TRUE(later.err.contains("not trusted")) << later.err;
    EXPECT_FALSE(fs::exists(h.home() / "sourced"));
}

TEST_F(RealMise, APinThatIsALinkIsLeftAlone) {
    auto project = h.root() / "project";
    const std::string unrelated = "# settings of something else\n[other]\nkey = 1\n";
    write_file(h.root() / ".config/other/unrelated.toml", unrelated);
    fs::create_directories(project);
    fs::create_symlink("../.config/other/unrelated.toml", project / "mise.toml");

    auto pinned = system().set_project(project, "node", "18.19.0");
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().kind, Error::Kind::Invalid);
    EXPECT_TRUE(pinned.error().message().starts_with((project / "mise.toml").string() + " is a symbolic link"))
        << pinned.error().message();
    EXPECT_EQ(read_file(h.root() / ".config/other/unrelated.toml"), unrelated);
    EXPECT_TRUE(fs::is_symlink(project / "mise.toml"));
}

TEST_F(RealMise, PinsAFolderOfItsOwn) {
    auto project = h.root() / "mine";
    fs::create_directories(project);
    auto pinned = system().set_project(project, "node", "18.19.0");
    ASSERT_TRUE(pinned) << pinned.error().message();
    EXPECT_EQ(read_file(project / "mise.toml"), "[tools]\nnode = \"18.19.0\"\n");
}

TEST_F(RealMise, ListsLinkedVersionsAndNotItsAliases) {
    fs::create_directories(h.root() / "built/node-22");
    support::process::Options link;
    link.program = real_mise.string();
    link.args = {"link", "node@22.0.0", (h.root() / "built/node-22").string()};
    auto linked = support::process::capture(link);
    ASSERT_TRUE(linked && linked->exit.success()) << (linked ? linked->err : linked.error().message());
    auto s = system();
    // mise has made its alias links (18, 18.19, 22, latest, lts-...) beside the two versions meanwhile.
    EXPECT_EQ(ids(s.pick("node")->installed()), (std::vector<std::string>{"22.0.0", "18.19.0"}));
}
