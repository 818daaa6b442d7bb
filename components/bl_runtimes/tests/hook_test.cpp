// The prompt hook in real interactive bash and zsh over a temporary home: commands are read from a file, one per
// line, so the shell shows a prompt, and runs the hook, before each.
#include "bl_runtimes/hook.hpp"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "bl_runtimes/run.hpp"
#include "bl_runtimes/shellrc.hpp"
#include "bl_runtimes/system.hpp"
#include "fake_home.hpp"
#include "support/testing/unprivileged.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string shells[] = {"bash", "zsh"};

struct Session {
    std::string output;  // standard output and error together
    std::string log;     // what the stand-ins for hash and nvm were asked
};

class HookHome : public FakeHome {
public:
    HookHome() {
        auto installed = hook::install(probe());
        EXPECT_TRUE(installed) << installed.error().message();
    }

    fs::path mark() const { return hook::shell_dir(probe()) / "changed"; }
    fs::path log() const { return root() / "calls"; }

    // Runs the shell interactively on the lines; `rc` is read before the lines, `wrap` goes in front of the shell.
    // Its own start-up files are not read unless `startup_files` is set.
    Session run(const std::string& shell, const std::string& lines, const std::vector<std::string>& wrap = {},
                bool startup_files = false) const {
        fs::remove(log());
        // Quiet prompts, and stand-ins that note each call in a file with the shell's own printf.
        std::string input = shell == "zsh" ? "setopt no_prompt_sp no_prompt_cr; PS1=''\n" : "PS1=''\n";
        input += "hash() { printf 'hash %s\\n' \"$*\" >>\"$BL_LOG\"; }\n";
        input += "nvm() { printf 'nvm %s\\n' \"$*\" >>\"$BL_LOG\"; return ${BL_NVM_STATUS:-0}; }\n";
        input += lines + "exit 0\n";
        write_file(root() / "input", input);
        std::vector<std::string> args{"-c", "exec \"$@\" <\"$0\"", (root() / "input").string()};
        args.insert(args.end(), wrap.begin(), wrap.end());
        args.push_back(shell);
        if (!startup_files) {
            auto none = shell == "zsh" ? std::vector<std::string>{"-f"}
                                       : std::vector<std::string>{"--norc", "--noprofile"};
            args.insert(args.end(), none.begin(), none.end());
        }
        args.push_back("-i");
        run::Cmd cmd("sh", args);
        cmd.cwd = home();
        cmd.env("BL_LOG", log().string()).env("HOOK", hook::script_path(probe()).string()).env("MARK", mark().string());
        run::SystemRunner runner(30s);
        auto outcome = runner.run_outcome(cmd, [](const std::string&) {});
        EXPECT_TRUE(outcome && outcome->exit.success())
            << shell << ": " << (outcome ? outcome->output : outcome.error().message());
        return {outcome ? outcome->output : std::string(), read_file(log())};
    }
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Each line holding the prefix, from the prefix on: zsh draws its first prompt before the session quiets it. An
// interactive bash echoes the lines it reads, so what a test looks for is printed from pieces.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (auto at = line.find(prefix); at != std::string::npos) out.push_back(line.substr(at));
    return out;
}

// A project folder with a .nvmrc at its top and the folder six levels below it.
fs::path project(const FakeHome& h, const std::string& nvmrc) {
    auto top = h.root() / "project";
    write_file(top / ".nvmrc", nvmrc);
    auto deep = top / "a/b/c/d/e/f";
    fs::create_directories(deep);
    return deep;
}

}  // namespace

TEST(HookLine, HomeRelativeWhenTheHookLiesUnderHome) {
    FakeHome h;
    struct Case {
        std::map<std::string, std::string> vars;
        std::string line;
    };
    const Case cases[] = {
        {{}, "[ -s \"$HOME/.config/brimlatch/shell/hook.sh\" ] && . \"$HOME/.config/brimlatch/shell/hook.sh\""},
        {{{"XDG_CONFIG_HOME", (h.home() / "cfg").string()}},
         "[ -s \"$HOME/cfg/brimlatch/shell/hook.sh\" ] && . \"$HOME/cfg/brimlatch/shell/hook.sh\""},
        {{{"XDG_CONFIG_HOME", "/etc/xdg"}},
         "[ -s \"/etc/xdg/brimlatch/shell/hook.sh\" ] && . \"/etc/xdg/brimlatch/shell/hook.sh\""},
    };
    for (const auto& c : cases) EXPECT_EQ(hook::line(h.probe(c.vars)), c.line);
}

TEST(HookFiles, InstallMarkAndRemove) {
    FakeHome h;
    auto p = h.probe({{"XDG_CONFIG_HOME", (h.root() / "config").string()}});
    ASSERT_TRUE(hook::mark_changed(p, "1734000000000"));
    EXPECT_EQ(read_file(h.root() / "config/brimlatch/shell/changed"), "1734000000000");
    ASSERT_TRUE(hook::install(p));
    EXPECT_TRUE(read_file(hook::script_path(p)).contains("__brimlatch_prompt"));
    hook::remove(p);
    hook::remove(p);  // what is gone stays gone, without complaint
    EXPECT_FALSE(fs::exists(hook::script_path(p)));
    EXPECT_FALSE(fs::exists(h.root() / "config/brimlatch/shell/changed"));

    write_file(h.root() / "blocked", "a file where the folder would go");
    auto blocked = h.probe({{"XDG_CONFIG_HOME", (h.root() / "blocked").string()}});
    auto failed = hook::install(blocked);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::Internal);
    EXPECT_FALSE(hook::mark_changed(blocked, "1"));
}

TEST(Hook, SourcedTwiceRegistersOnce) {
    HookHome h;
    struct Case {
        std::string shell;
        std::string before;
        std::string show;
        std::string expect;
    };
    const Case cases[] = {
        {"bash", "", "printf '%s=%s\\n' PC \"$PROMPT_COMMAND\"", "PC=__brimlatch_prompt"},
        {"bash", "PROMPT_COMMAND='history -a'", "printf '%s=%s\\n' PC \"$PROMPT_COMMAND\"",
         "PC=__brimlatch_prompt;history -a"},
        {"zsh", "", "printf '%s=%s\\n' PC \"${precmd_functions[*]}\"", "PC=__brimlatch_prompt"},
    };
    for (const auto& c : cases) {
        auto s = h.run(c.shell, c.before + "\n. \"$HOOK\"\n. \"$HOOK\"\n" + c.show + "\n");
        EXPECT_EQ(lines_with(s.output, "PC="), std::vector<std::string>{c.expect}) << c.shell << " " << c.before;
    }
}

// A new text in the mark makes the next prompt forget remembered command paths, once; the same text again
// does not.
TEST(Hook, ANewChangeMarkForgetsCommandPathsOnce) {
    for (const auto& shell : shells) {
        HookHome h;
        auto s = h.run(shell,
                       ". \"$HOOK\"\nprintf 1 >\"$MARK\"\n:\n:\nprintf 2 >\"$MARK\"\n:\nprintf 2 >\"$MARK\"\n:\n");
        EXPECT_EQ(s.log, "hash -r\nhash -r\n") << shell << "\n" << s.output;
    }
}

// Neither a prompt with nothing changed nor one after a change starts a process: strace sees the shell start
// and nothing else, through change marks, nvm switches and folders six levels deep.
TEST(Hook, APromptStartsNoProcess) {
    for (const auto& shell : shells) {
        HookHome h;
        auto deep = project(h, "20\n");
        write_file(h.mark(), "1");
        auto trace = h.root() / "trace";
        auto s = h.run(shell, "cd '" + deep.string() + "'\n. \"$HOOK\"\n:\n\n:\nprintf 2 >\"$MARK\"\n:\n\n",
                       {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=process"});
        EXPECT_EQ(s.log, "hash -r\nnvm use --silent 20\nhash -r\n") << shell << "\n" << s.output;
        std::size_t started = 0;
        std::istringstream lines(read_file(trace));
        for (std::string line; std::getline(lines, line);)
            if (line.contains("execve(") || line.contains("clone(") || line.contains("clone3(") ||
                line.contains("fork("))
                ++started;
        EXPECT_EQ(started, 1u) << shell << ": only the shell's own start\n" << read_file(trace);
    }
}

// The status of the user's last command is what a later prompt hook and the prompt itself see.
TEST(Hook, TheStatusBeforeAPromptIsKept) {
    struct Case {
        std::string shell;
        std::string user_hook;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"bash",
         "PROMPT_COMMAND='printf \"%s=%s\\n\" pc $?'\n. \"$HOOK\"\n",
         {"pc=0", "pc=0", "pc=1", "pc=0", "pc=3", "pc=0"}},
        {"zsh",
         ". \"$HOOK\"\nuser_hook() { printf '%s=%s\\n' pc $?; }\nprecmd_functions+=(user_hook)\n",
         {"pc=0", "pc=1", "pc=0", "pc=3", "pc=0"}},
    };
    for (const auto& c : cases) {
        HookHome h;
        auto deep = project(h, "20\n");
        auto s = h.run(c.shell, "cd '" + deep.string() + "'\n" + c.user_hook +
                                    "printf 1 >\"$MARK\"; false\ntrue\n(exit 3)\nprintf '%s=%s\\n' st $?\n");
        EXPECT_EQ(lines_with(s.output, "pc="), c.seen) << c.shell << "\n" << s.output;
        EXPECT_EQ(lines_with(s.output, "st="), std::vector<std::string>{"st=3"}) << c.shell;
        EXPECT_EQ(s.log, "nvm use --silent 20\nhash -r\n") << c.shell;
    }
}

TEST(Hook, WorksUnderSetU) {
    struct Case {
        std::string shell;
        std::string strict;
    };
    const Case cases[] = {{"bash", "set -u"}, {"zsh", "setopt nounset"}};
    for (const auto& c : cases) {
        HookHome h;
        auto deep = project(h, "20\n");
        auto s = h.run(c.shell, c.strict + "\nunset PROMPT_COMMAND XDG_CONFIG_HOME\n. \"$HOOK\"\ncd '" + deep.string() +
                                    "'\nprintf 1 >\"$MARK\"\ncd /\n:\n");
        EXPECT_EQ(s.log, "nvm use --silent 20\nhash -r\n") << c.shell << " " << c.strict << "\n" << s.output;
        EXPECT_FALSE(s.output.contains("unbound variable")) << s.output;
        EXPECT_FALSE(s.output.contains("parameter not set")) << s.output;
        EXPECT_FALSE(s.output.contains("__brimlatch")) << s.output;
    }
}

TEST(Hook, NvmFollowsTheNearestPinOrTheDefault) {
    struct Case {
        std::string name;
        std::string nvmrc;     // at the project's top; empty for none
        std::string fallback;  // nvm's default alias; empty for none
        int nvm_status;
        std::string lines;  // after the shell went into the deep folder and loaded the hook
        std::string calls;
        std::string message;  // the line the hook prints, empty for none
    };
    const std::string rc = "{rc}";
    const Case cases[] = {
        {"a parent's pin over two prompts", "20\n", "", 0, ":\n", "nvm use --silent 20\n", ""},
        {"only the first line, without its carriage return", "20\r\nrm -rf ~\n", "", 0, ":\n", "nvm use --silent 20\n",
         ""},
        {"the default without a pin", "", "18\n", 0, ":\n", "nvm use --silent 18\n", ""},
        {"a use by hand stays", "20\n", "", 0, "nvm use 18\n:\n:\n", "nvm use --silent 20\nnvm use 18\n", ""},
        {"a pin that is not installed", "2\x1b[31m0\x07\n", "", 3, ":\n", "nvm use --silent 2\x1b[31m0\x07\n",
         "Brimlatch: Node 2[31m0 from {rc} is not installed; run: nvm install 2[31m0"},
        {"a default that is not installed says nothing", "", "18\n", 3, ":\n", "nvm use --silent 18\n", ""},
        {"nothing pinned and no default", "", "", 0, ":\n", "", ""},
    };
    for (const auto& shell : shells) {
        for (const auto& c : cases) {
            HookHome h;
            auto deep = h.root() / "project/a/b/c/d/e/f";
            fs::create_directories(deep);
            if (!c.nvmrc.empty()) write_file(h.root() / "project/.nvmrc", c.nvmrc);
            if (!c.fallback.empty()) write_file(h.home() / ".nvm/alias/default", c.fallback);
            auto s = h.run(shell, "BL_NVM_STATUS=" + std::to_string(c.nvm_status) + "\ncd '" + deep.string() +
                                      "'\n. \"$HOOK\"\n" + c.lines);
            EXPECT_EQ(s.log, c.calls) << shell << ": " << c.name << "\n" << s.output;
            auto said = lines_with(s.output, "Brimlatch:");
            auto message = c.message;
            if (auto at = message.find(rc); at != std::string::npos)
                message.replace(at, rc.size(), (h.root() / "project/.nvmrc").string());
            EXPECT_EQ(said, message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message})
                << shell << ": " << c.name;
            EXPECT_EQ(count(s.output, "\x1b"), 0u) << shell << ": " << c.name;
        }
    }
}

// nvm.sh sets NVM_DIR; a shell that has it but loads nvm itself only later switches at the first prompt after.
TEST(Hook, NvmLoadedLaterSwitchesAtTheNextPrompt) {
    for (const auto& shell : shells) {
        HookHome h;
        auto deep = project(h, "20\n");
        auto s = h.run(shell, "unset -f nvm\nNVM_DIR=\"$HOME/.nvm\"\ncd '" + deep.string() + "'\n. \"$HOOK\"\n:\n:\n" +
                                  "nvm() { printf 'nvm %s\\n' \"$*\" >>\"$BL_LOG\"; }\n:\n:\n");
        EXPECT_EQ(s.log, "nvm use --silent 20\n") << shell << "\n" << s.output;
        EXPECT_FALSE(s.output.contains("Brimlatch:")) << s.output;
    }
}

// Turned on, the hook is in every new interactive shell of the home; turned off, it is gone from them.
TEST(Hook, AutoApplyReachesANewShell) {
    struct Case {
        std::string shell;
        std::string show;
        std::string on;
    };
    const Case cases[] = {
        {"bash", "printf '%s=%s\\n' PC \"${PROMPT_COMMAND-}\"", "PC=__brimlatch_prompt"},
        {"zsh", "printf '%s=%s\\n' PC \"${precmd_functions[*]-}\"", "PC=__brimlatch_prompt"},
    };
    for (const auto& c : cases) {
        HookHome h;
        hook::remove(h.probe());
        write_file(shellrc::rc_file(h.home(), c.shell), "echo loaded\n");
        auto system = System::from_probe(h.probe({}, {}, {}, c.shell));
        EXPECT_FALSE(system.auto_apply());
        auto on = system.set_auto_apply(true, "1");
        ASSERT_TRUE(on) << on.error().message();
        EXPECT_EQ(*on, h.home() / ("." + c.shell + "rc.brimlatch-bak-1"));
        EXPECT_TRUE(system.auto_apply());
        auto s = h.run(c.shell, c.show + "\n", {}, true);
        EXPECT_EQ(lines_with(s.output, "PC="), std::vector<std::string>{c.on}) << c.shell << "\n" << s.output;
        EXPECT_EQ(lines_with(s.output, "loaded"), std::vector<std::string>{"loaded"}) << c.shell;

        auto off = system.set_auto_apply(false, "2");
        ASSERT_TRUE(off) << off.error().message();
        EXPECT_FALSE(system.auto_apply());
        EXPECT_EQ(read_file(shellrc::rc_file(h.home(), c.shell)), "echo loaded\n");
        EXPECT_FALSE(fs::exists(hook::script_path(h.probe())));
        s = h.run(c.shell, c.show + "\n", {}, true);
        EXPECT_EQ(lines_with(s.output, "PC="), std::vector<std::string>{"PC="}) << c.shell << "\n" << s.output;
    }
}

namespace {

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

// Every shell of the user reads the start-up file the program makes, the hook and its change mark: a umask that
// lets the group write new files does not reach them, and a hook written before with such bits loses them.
TEST(HookFiles, WhatEveryShellReadsIsTheUsersAloneToChange) {
    const mode_t saved = ::umask(002);
    FakeHome h;
    const auto p = h.probe();
    write_file(hook::script_path(p), "old\n");
    fs::permissions(hook::script_path(p), fs::perms(0666));
    auto system = System::from_probe(p);
    auto on = system.set_auto_apply(true, "1");
    ASSERT_TRUE(on) << on.error().message();
    ASSERT_TRUE(hook::mark_changed(p, "1734000000000"));
    ::umask(saved);
    EXPECT_EQ(mode_of(system.rc_file()), 0644u);
    EXPECT_EQ(mode_of(hook::script_path(p)), 0644u);
    EXPECT_EQ(mode_of(hook::shell_dir(p) / "changed"), 0644u);
}

// Nor may a member of the group put another hook in the folders the program makes for it.
TEST(HookFiles, TheFoldersOfTheHookAreTheUsersAloneToChange) {
    const mode_t saved = ::umask(002);
    FakeHome h;
    const auto p = h.probe();
    const bool installed = hook::install(p).has_value();
    ::umask(saved);
    ASSERT_TRUE(installed);
    EXPECT_EQ(mode_of(hook::shell_dir(p)), 0755u);
    EXPECT_EQ(mode_of(hook::shell_dir(p).parent_path()), 0755u);
}

// Turning the hook on over a start-up file the user may not write fails as a whole: the file and the switch stay
// as they were, and neither a backup nor the hook is left behind.
TEST(HookFiles, TurningOnOverAFileThatCannotBeWrittenLeavesNothingBehind) {
    support::testing::Unprivileged as_user;
    if (as_user.ran_elsewhere()) return;
    FakeHome h;
    const auto p = h.probe({{"XDG_CONFIG_HOME", (h.root() / "config").string()}});
    const auto rc = shellrc::rc_file(h.home(), "bash");
    write_file(rc, "echo loaded\n");
    fs::permissions(rc, fs::perms(0444));
    auto system = System::from_probe(p);
    auto on = system.set_auto_apply(true, "1");
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().kind, Error::Kind::Internal);
    EXPECT_FALSE(system.auto_apply());
    EXPECT_FALSE(fs::exists(hook::script_path(p)));
    EXPECT_EQ(read_file(rc), "echo loaded\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(h.home())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".bashrc"}) << "no backup beside it";
}
