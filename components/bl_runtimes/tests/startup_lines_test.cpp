// The adapters' start-up lines as a real shell reads them: each one sets its manager up, and a folder whose
// name holds quotes, dollar signs, backquotes or backslashes stays a name.
#include <gtest/gtest.h>

#include "bl_runtimes/mise.hpp"
#include "bl_runtimes/nvm.hpp"
#include "bl_runtimes/rustup.hpp"
#include "bl_runtimes/uv.hpp"
#include "fake_home.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;

namespace {

// Sources the lines in the shell (bash or zsh, no start-up files of its own), then runs `check`.
std::string source_in(const std::string& shell, const FakeHome& h, const std::vector<std::string>& lines,
                      const std::string& check) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    auto file = h.root() / "startup.sh";
    write_file(file, text);
    std::vector<std::string> args = shell == "zsh" ? std::vector<std::string>{"-f"}
                                                   : std::vector<std::string>{"--norc", "--noprofile"};
    args.insert(args.end(), {"-c", ". \"$1\"; " + check, shell, file.string()});
    run::Cmd cmd(shell, args);
    cmd.cwd = h.root();
    run::SystemRunner runner;
    auto out = runner.run(cmd, [](const std::string&) {});
    EXPECT_TRUE(out) << out.error().message() << "\n" << text;
    return out ? *out : std::string();
}

bool ran_anything(const FakeHome& h) {
    for (const auto& e : fs::recursive_directory_iterator(h.root()))
        if (e.path().filename().string().starts_with("pwned")) return true;
    return false;
}

}  // namespace

TEST(StartupLines, EachManagerIsSetUpAndNoFolderNameRunsCode) {
    const std::string odd = "we\"ird $(touch pwned1) `touch pwned2` \\$HOME \\\" x";
    struct Case {
        std::string where;
        bool under_home;
    };
    const Case cases[] = {{"plain folder", true}, {odd, true}, {odd, false}};
    for (const auto& c : cases) {
        FakeHome h;
        auto base = (c.under_home ? h.home() : h.root()) / c.where;
        SCOPED_TRACE(base.string());

        auto nvm_dir = base / "nvm";
        h.install("nvm.sh", nvm_dir / "nvm.sh");
        auto nvm = Nvm::detect(h.probe({{"NVM_DIR", nvm_dir.string()}}));
        ASSERT_NE(nvm, nullptr);
        EXPECT_EQ(source_in("bash", h, nvm->init_lines(), "printf '%s|' \"$NVM_DIR\"; type nvm | head -n 1"),
                  nvm_dir.string() + "|nvm is a function\n");

        auto cargo = base / "cargo";
        write_file(cargo / "env", "export BL_CARGO_ENV=\"$0 loaded\"\n");
        h.install("rustup", cargo / "bin/rustup");
        auto rustup = Rustup::detect(h.probe({{"CARGO_HOME", cargo.string()}}));
        ASSERT_NE(rustup, nullptr);
        EXPECT_EQ(source_in("bash", h, rustup->init_lines(), "echo \"$BL_CARGO_ENV\""), "bash loaded\n");

        auto uv_bin = base / "uv-bin";
        h.install("uv", h.home() / ".local/bin/uv");
        auto uv = Uv::detect(h.probe({{"UV_PYTHON_BIN_DIR", uv_bin.string()}}));
        ASSERT_NE(uv, nullptr);
        EXPECT_EQ(source_in("bash", h, uv->init_lines(), "echo \"${PATH%%:*}\""), uv_bin.string() + "\n");

        auto mise_bin = base / "mise-bin/mise";
        h.install("mise", mise_bin);
        for (std::string shell : {"bash", "zsh"}) {
            auto mise = Mise::detect(h.probe({}, {{"mise", {mise_bin.string(), ""}}}, {}, shell));
            ASSERT_NE(mise, nullptr);
            EXPECT_EQ(source_in(shell, h, MiseTool(mise, "node").init_lines(), "echo \"$BL_MISE_ACTIVATED\""),
                      shell + "\n");
        }
        EXPECT_FALSE(ran_anything(h));
    }
}

// A home where rustup is found but cargo's env file is not (rustup removed, the block's line left): new shells
// start without a word about it.
TEST(StartupLines, RustupsLineIsQuietWithoutCargosEnvFile) {
    FakeHome h;
    h.install("rustup", h.home() / ".cargo/bin/rustup");
    auto rustup = Rustup::detect(h.probe());
    ASSERT_NE(rustup, nullptr);
    ASSERT_FALSE(fs::exists(h.home() / ".cargo/env"));
    EXPECT_EQ(source_in("bash", h, rustup->init_lines(), "echo started"), "started\n");
}
