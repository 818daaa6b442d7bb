/*
 * Checks the runner that starts outside commands, using short shell scripts as the commands. A run
 * hands each output line to a callback while the command works and returns the whole text or an
 * error, whose kind tells a failed command from one that never started or was cancelled. Several
 * tests steer the script from inside the callback, by cancelling or by creating a file it waits
 * for, so they rely on lines arriving during the run. The last three tests cover the text helpers
 * that shorten output and read progress figures.
 */
#include "bl_runtimes/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/testing/eventually.hpp"
#include "test_files.hpp"

using namespace bl_runtimes;
using bl_runtimes::testing::read_file;
using namespace std::chrono_literals;
using run::Cmd;
using run::SystemRunner;

namespace {

// Errors name the program, so a script that runs over its limit is reported as "sh took too long".
Cmd sh(std::string script) { return Cmd("sh", {"-c", std::move(script)}); }

// Keeps both views of one run side by side, because they differ: the whole output keeps carriage
// returns and blank lines, while the callback sees neither.
struct Ran {
    Result<std::string> result;
    std::vector<std::string> lines;
};

Ran run_script(SystemRunner& runner, std::string script) {
    // The empty string only fills the place until the run returns; the struct must exist
    // beforehand because the callback appends to it.
    Ran r{std::string(), {}};
    r.result = runner.run(sh(std::move(script)), [&](const std::string& line) { r.lines.push_back(line); });
    return r;
}

// A process that has ended but waits for its parent to reap it counts as gone.
bool alive(pid_t pid) {
    // Text without a ')', such as an empty one, counts as not alive.
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in brackets and may itself hold a ')', so the last one is searched
    // for. In "123 (sleep) S 1" the state letter is two characters after it.
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace

using support::testing::eventually;

TEST(Runner, OutputLinesAndExitCodes) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* script;
        std::optional<std::string> output;  // none: the run fails
        std::string error;
        Lines lines;
    };
    // Both streams end up in one text. A carriage return ends a line for the callback but stays in
    // the output, blank lines are not passed on, and trailing spaces are cut while leading ones
    // remain. A failure's message is the last six non-blank lines, so eight lines leave line3 to
    // line8. The byte \377 is not valid UTF-8 and becomes the replacement character.
    const Case cases[] = {
        {"echo one; echo two >&2", "one\ntwo\n", "", {"one", "two"}},
        {"printf '45%%\\r46%%\\r47%%\\n'", "45%\r46%\r47%\n", "", {"45%", "46%", "47%"}},
        {"printf 'first\\n\\n   \\n  indented\\nlast  '",
         "first\n\n   \n  indented\nlast  ",
         "",
         {"first", "  indented", "last"}},
        {"exit 1", std::nullopt, "", {}},
        {"for i in 1 2 3 4 5 6 7 8; do echo line$i; done; echo; exit 3",
         std::nullopt,
         "line3\nline4\nline5\nline6\nline7\nline8",
         {"line1", "line2", "line3", "line4", "line5", "line6", "line7", "line8"}},
        {"echo dying; kill -KILL $$", std::nullopt, "dying", {"dying"}},
        {"printf 'bad \\377 byte\\n'", "bad \xEF\xBF\xBD byte\n", "", {"bad \xEF\xBF\xBD byte"}},
    };
    for (const auto& c : cases) {
        SystemRunner runner;
        auto r = run_script(runner, c.script);
        EXPECT_EQ(r.lines, c.lines) << c.script;
        if (c.output) {
            ASSERT_TRUE(r.result) << c.script << ": " << r.result.error().message();
            EXPECT_EQ(*r.result, *c.output) << c.script;
        } else {
            ASSERT_FALSE(r.result) << c.script;
            EXPECT_EQ(r.result.error().kind, Error::Kind::Failed) << c.script;
            EXPECT_EQ(r.result.error().message(), c.error) << c.script;
        }
    }
}

TEST(Runner, EnvironmentAndAGroupOfItsOwn) {
    SystemRunner runner;
    setenv("BL_RUN_INHERITED", "yes", 1);
    // Fields 1, 5 and 6 of the stat line are the process id, its group and its session. Splitting
    // at spaces works because the name "(sh)" contains none.
    auto out = runner.run(
        Cmd("sh", {"-c", "echo $BL_RUN_INHERITED $A $TERM $NO_COLOR; cut -d' ' -f1,5,6 /proc/$$/stat"})
            .env("A", "a")
            .env("TERM", "xterm-256color")
            .env("NO_COLOR", "0"),
        [](const std::string&) {});
    ASSERT_TRUE(out) << out.error().message();
    std::istringstream in(*out);
    std::string inherited, a, term, no_color;
    pid_t pid = 0, pgid = 0, sid = 0;
    in >> inherited >> a >> term >> no_color >> pid >> pgid >> sid;
    // The command's own variable A gets through, but TERM and NO_COLOR are forced to "dumb" and
    // "1" even though the command asked for other values.
    EXPECT_EQ(inherited + " " + a + " " + term + " " + no_color, "yes a dumb 1");
    // Both ids equal the process id, so the command leads a group and a session of its own. That
    // lets the runner signal the command with its children without hitting the test process.
    EXPECT_EQ(pgid, pid);
    EXPECT_EQ(sid, pid);
}

TEST(Runner, StartsInTheGivenFolder) {
    support::TempDir dir;
    SystemRunner runner;
    auto here = run_script(runner, "pwd");
    Cmd cmd = sh("pwd");
    cmd.cwd = dir.path();
    auto there = runner.run(cmd, [](const std::string&) {});
    ASSERT_TRUE(here.result);
    ASSERT_TRUE(there) << there.error().message();
    EXPECT_EQ(*here.result, std::filesystem::current_path().string() + "\n");
    EXPECT_EQ(*there, dir.path().string() + "\n");

    cmd.cwd = dir / "missing";
    auto missing = runner.run(cmd, [](const std::string&) {});
    ASSERT_FALSE(missing);
    // The command could not be started in a missing folder, so the error is Internal; Failed is
    // for commands that ran.
    EXPECT_EQ(missing.error().kind, Error::Kind::Internal);
}

TEST(Runner, AProgramNotOnPathIsInternal) {
    SystemRunner runner;
    auto r = runner.run(Cmd("bl-no-such-program", {"x"}), [](const std::string&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Internal);
    EXPECT_EQ(r.error().message(), "bl-no-such-program: No such file or directory");
}

TEST(Runner, ALineAndACharacterSplitAcrossReadsAreJoined) {
    // The script goes on only when the callback has seen its first line, so the rest arrives in a later read.
    support::TempDir dir;
    auto go = (dir / "go").string();
    SystemRunner runner;
    std::vector<std::string> lines;
    // The bytes \303 and \251 together form one UTF-8 letter and are sent on either side of the
    // wait. Decoding each read by itself would turn both halves into replacement characters.
    auto out = runner.run(
        sh("printf 'first\\nhal\\303'; while [ ! -e " + go + " ]; do sleep 0.01; done; printf '\\251lo\\n'"),
        [&](const std::string& line) {
            lines.push_back(line);
            // Creating the file releases the script. If lines were delivered only at the end of
            // the run, the script would go on waiting.
            if (line == "first") std::ofstream{go};
        });
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "first\nhal\xC3\xA9lo\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "hal\xC3\xA9lo"}));
}

TEST(Runner, TheRunEndsWithThePipesNotWithTheMainProcess) {
    SystemRunner runner;
    // The main shell exits at once, but the subshell still holds the output pipe for 0.3 seconds,
    // and its line must not be lost.
    auto r = run_script(runner, "(sleep 0.3; echo late) & echo early");
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, "early\nlate\n");
}

TEST(Runner, TimeOutKillsTheWholeGroupIncludingAGrandchild) {
    support::TempDir dir;
    auto pidfile = (dir / "pid").string();
    SystemRunner runner(500ms);
    // `exec` makes the sleep take over the process id just written to the file, and `wait` keeps
    // the outer shell running until the limit.
    auto r = run_script(runner, "sh -c 'echo $$ > " + pidfile + "; exec sleep 60' & wait");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, Error::Kind::Failed);
    EXPECT_EQ(r.result.error().message(), "sh took too long");
    pid_t grandchild = std::stoi(read_file(pidfile));
    // Polled because a killed process may take a moment to disappear.
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(Runner, ADescendantThatLeavesTheGroupCannotHoldTheRun) {
    support::TempDir dir;
    auto pidfile = (dir / "pid").string();
    SystemRunner runner(500ms);
    // setsid puts the sleep in a session of its own, out of reach of the group's signals, with our pipes open.
    auto r = run_script(runner, "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 60' & echo started");
    // The sleep still holds the pipe open at this point, so the runner must stop reading at its
    // limit rather than wait for end of file.
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), "sh took too long");
    EXPECT_EQ(r.lines, std::vector<std::string>{"started"});
    // The run could not reach this process, so the test ends it itself; otherwise it would linger
    // for a minute.
    pid_t escaped = std::stoi(read_file(pidfile));
    ::kill(escaped, SIGKILL);
}

TEST(Runner, CancelDuringARunWinsOverExitCodeAndTimeOut) {
    // The limit is far beyond the length of the script, so only the cancel can end the run.
    SystemRunner runner(60s);
    // The script leaves with code 0 on SIGTERM; the result is still Cancelled.
    std::vector<std::string> lines;
    // The shell runs its trap between commands, so short sleeps let it answer the signal quickly.
    auto r = runner.run(sh("trap 'echo stopping; exit 0' TERM; echo started; while :; do sleep 0.05; done"),
                        [&](const std::string& line) {
                            lines.push_back(line);
                            if (line == "started") runner.cancel();
                        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Cancelled);
    EXPECT_EQ(r.error().message(), "cancelled");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "stopping");  // the trap ran, so the script itself ended with code 0

    SystemRunner limited(300ms);
    // The script ignores SIGTERM and would run for two seconds, so the 300 ms limit can pass after
    // the cancel. The cancel still decides the error.
    auto both = limited.run(sh("trap '' TERM; echo started; sleep 1; sleep 1"),
                            [&](const std::string&) { limited.cancel(); });
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().kind, Error::Kind::Cancelled);
}

TEST(Runner, ACancelIgnoredByTheGroupEndsInSigkill) {
    SystemRunner runner;
    // Child processes inherit an ignored signal, so SIGTERM stops neither the shell nor its
    // sleeps. The loop has no end of its own, so the run returns only if SIGKILL follows.
    auto r = runner.run(sh("trap '' TERM; echo started; while :; do sleep 0.05; done"),
                        [&](const std::string&) { runner.cancel(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Cancelled);
}

TEST(Runner, ACancelBetweenTwoCommandsOfAJobStopsTheJob) {
    support::TempDir dir;
    auto second = (dir / "second").string();
    SystemRunner runner;
    {
        // The job lasts as long as this object, and while it lives a cancel is remembered even
        // when no command is running.
        auto job = runner.begin_job();
        ASSERT_TRUE(run_script(runner, "echo first").result);
        runner.cancel();  // nothing runs at this moment
        auto r = run_script(runner, "touch " + second);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().kind, Error::Kind::Cancelled);
        // The cancelled command must not have started at all, not merely have been stopped early.
        EXPECT_FALSE(std::filesystem::exists(second));
    }
    // The cancel belonged to that job: the next job and a lone run are not touched by it.
    {
        // Starting a job clears a cancel that came before it.
        runner.cancel();
        auto job = runner.begin_job();
        EXPECT_TRUE(run_script(runner, "true").result);
    }
    // With neither a job nor a run going on, a cancel has nothing to stop and must not carry over
    // to the next run.
    runner.cancel();
    EXPECT_TRUE(run_script(runner, "true").result);
}

TEST(LastLines, Table) {
    struct Case {
        const char* text;
        std::size_t count;
        const char* out;
    };
    // Blank lines are dropped before counting, trailing spaces are cut, and a carriage return ends
    // a line as a newline does. The result has no newline at its end.
    const Case cases[] = {
        {"a\nb\nc\n", 6, "a\nb\nc"},
        {"1\n2\n3\n4\n5\n6\n7\n8", 6, "3\n4\n5\n6\n7\n8"},
        {"a  \r\n\n   \rb\t\n", 6, "a\nb"},
        {"", 6, ""},
        {"x\ny", 1, "y"},
    };
    for (const auto& c : cases) EXPECT_EQ(run::last_lines(c.text, c.count), c.out) << c.text;
}

TEST(FailureLines, KeepTheLineThatSaysWhatFailed) {
    struct Case {
        const char* text;
        const char* out;
    };
    // Normally the last six lines are kept. If none of them names an error but an earlier line
    // does, that line goes first and five follow it: in the rustup row frame 0 gives way to the
    // error. In the final row the last six already hold an error, so the older "mise ERROR gone"
    // is not brought back.
    const Case cases[] = {
        {"a\nb\nerror: no such toolchain\n", "a\nb\nerror: no such toolchain"},
        // rustup under RUST_BACKTRACE=1: the frames come after the error.
        {"info: syncing channel updates\nerror: toolchain '1.99' is not installed\nstack backtrace:\n"
         "   0: rustup::errors\n   1: rustup::cli\n   2: main\n   3: std::rt\n   4: __libc_start_main\n   5: _start\n",
         "error: toolchain '1.99' is not installed\n   1: rustup::cli\n   2: main\n   3: std::rt\n"
         "   4: __libc_start_main\n   5: _start"},
        {"1\n2\n3\n4\n5\n6\n7\n8", "3\n4\n5\n6\n7\n8"},
        {"mise ERROR gone\n1\n2\nmise ERROR failed to install node@99\n4\n5\n6\n",
         "1\n2\nmise ERROR failed to install node@99\n4\n5\n6"},
    };
    for (const auto& c : cases) EXPECT_EQ(run::failure_lines(c.text), c.out) << c.text;
}

TEST(Percent, Table) {
    struct Case {
        const char* line;
        std::optional<float> value;
    };
    // The figure must stand right before the last percent sign, with at most a space between, so
    // "10% done, %" has none. Values above 100 and numbers with two dots are refused.
    const Case cases[] = {
        {"Downloading 42.5 %", 42.5f},
        {"45%", 45.0f},
        {"[####] 100.0%", 100.0f},
        {"0%", 0.0f},
        {"150%", std::nullopt},
        {"10% done, %", std::nullopt},
        {"1.2.3%", std::nullopt},
        {"no figure", std::nullopt},
        {"%", std::nullopt},
        {"ab%", std::nullopt},
        {"5.%", 5.0f},
    };
    // Comparing floats exactly works here because each expected value, such as 42.5, has an exact
    // binary form.
    for (const auto& c : cases) EXPECT_EQ(run::percent(c.line), c.value) << c.line;
}
