/*
 * Runs real shell scripts and small programs through support::process and checks what they
 * received, what they wrote and how they ended. A typical test builds Options with sh, spawns a
 * Child, moves its two output pipes into an OutputReader, often through collect, and only then
 * waits for the exit, so that a child never hangs on a full pipe while the test waits for it.
 * Where a test must follow a process it did not start itself, the script prints that process's id
 * first. The long sleeps last 60 s, far longer than the checks, so a sleeper found dead was ended
 * by something.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/thread.hpp"
#include "support/testing/eventually.hpp"
#include "support/testing/processes.hpp"

namespace process = support::process;
using support::testing::eventually;
using namespace std::chrono_literals;

namespace {

// The script is a single argument to sh -c. A script that begins with exec turns the shell into
// the named program, so the child's pid() is then the program's own id with no shell above it.
process::Options sh(std::string script) {
    process::Options o;
    o.program = "sh";
    o.args = {"-c", std::move(script)};
    return o;
}

struct Collected {
    std::string out;
    std::string err;
};

// Everything the child writes until both pipes end.
Collected collect(process::Child& child) {
    // The reader takes over both pipes, so a child's output can be collected only once; the child
    // itself stays usable for wait().
    process::OutputReader reader(std::move(child.out), std::move(child.err));
    Collected c;
    for (;;) {
        // The 10 s start again with each call: a child that keeps writing is not cut off, only a
        // silent one fails the test.
        auto r = reader.next(std::chrono::steady_clock::now() + 10s);
        if (!r) ADD_FAILURE() << r.error().message();
        // A read error is recorded as a failure, but what has arrived so far is still returned, so
        // the caller's comparison shows how far the child got.
        if (!r || std::holds_alternative<support::Closed>(*r)) return c;
        if (std::holds_alternative<support::TimedOut>(*r)) {
            ADD_FAILURE() << "no output within 10 s";
            return c;
        }
        const auto& chunk = std::get<process::Chunk>(*r);
        (chunk.stream == process::Stream::Out ? c.out : c.err) += chunk.bytes;
    }
}

// A process that has ended but waits for its parent to reap it counts as gone.
bool alive(pid_t pid) {
    // A zombie still has a stat entry, with state Z, so finding an entry is not enough to call the
    // process alive.
    auto stat = support::process::read_stat(pid);
    return stat && stat->state != 'Z';
}

}  // namespace

TEST(Process, RunsArgumentsEnvironmentAndFolderWithoutAShellInBetween) {
    support::TempDir dir;
    process::Options o;
    o.program = "printf";
    // A shell would split "a b", expand $HOME and run what follows the semicolon; printf must get
    // each one as a literal argument.
    o.args = {"%s|%s|%s\n", "a b", "$HOME", "; echo no"};
    auto child = process::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(collect(*child).out, "a b|$HOME|; echo no\n");
    EXPECT_TRUE(child->wait()->success());

    setenv("BL_PROCESS_INHERITED", "kept", 1);
    setenv("BL_PROCESS_REPLACED", "old", 1);
    // The folder goes to the error output so that it can be compared apart from the variables.
    auto env = sh("printf '%s %s %s ' \"$BL_PROCESS_INHERITED\" \"$BL_PROCESS_REPLACED\" \"$BL_NEW\"; pwd >&2");
    // These entries are laid over the inherited environment, and the last one for a name wins:
    // BL_PROCESS_REPLACED is old in this process, then first, then second, and the child sees
    // second.
    env.env = {{"BL_PROCESS_REPLACED", "first"}, {"BL_NEW", "n"}, {"BL_PROCESS_REPLACED", "second"}};
    env.cwd = dir.path();
    auto c2 = process::spawn(env);
    ASSERT_TRUE(c2);
    auto got = collect(*c2);
    EXPECT_EQ(got.out, "kept second n ");
    EXPECT_EQ(got.err, dir.path().string() + "\n");
    EXPECT_TRUE(c2->wait()->success());
}

TEST(Process, ExitCodesAndSignalsAreReported) {
    struct Case {
        const char* script;
        bool signaled;
        int code;
    };
    // The meaning of code depends on signaled: exit 7 gives false and 7, while the shell that
    // kills itself gives true and the signal number, 9.
    const Case cases[] = {{"exit 0", false, 0}, {"exit 7", false, 7}, {"kill -KILL $$", true, SIGKILL}};
    for (const auto& c : cases) {
        auto child = process::spawn(sh(c.script));
        ASSERT_TRUE(child);
        auto exit = child->wait();
        ASSERT_TRUE(exit) << exit.error().message();
        EXPECT_EQ(exit->signaled, c.signaled) << c.script;
        EXPECT_EQ(exit->code, c.code) << c.script;
    }
}

TEST(Process, AProgramThatCannotStartNamesItself) {
    process::Options o;
    o.program = "bl-no-such-program";
    auto child = process::spawn(o);
    // The failed start must come back from spawn itself, not as a child that starts and then exits
    // with an error code.
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), "bl-no-such-program: No such file or directory");

    support::TempDir dir;
    // A file made by ofstream has no execute permission, so the exec is denied although the file
    // exists. The temporary stream closes at the end of this statement.
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    o.program = (dir / "not-executable").string();
    auto denied = process::spawn(o);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), o.program + ": Permission denied");
}

// An exec that fails leaves this process running and able to start programs, with the program named.
TEST(Process, AFailedExecReturnsAndNamesTheProgram) {
    // exec returns only when it fails; a success would replace the test program. The list carries
    // the program's name again as its first argument.
    EXPECT_EQ(process::exec("bl-no-such-program", {"bl-no-such-program", "x"}).message(),
              "bl-no-such-program: No such file or directory");
    auto after = process::capture({"sh", {"-c", "echo still here"}, {}, std::nullopt});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->out, "still here\n");
}

TEST(Process, TheChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    // An ignored signal stays ignored across exec, so spawn has to set SIGPIPE back to its default
    // for the child. This process takes its own handling back right after the spawn.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    auto child = process::spawn(sh("ls /proc/$$/fd | tr '\\n' ' '; sed -n 's/^SigIgn:\t//p' /proc/$$/status"));
    ::signal(SIGPIPE, old);
    ::close(leaked);
    ASSERT_TRUE(child);
    auto out = collect(*child).out;
    child->wait();
    ASSERT_TRUE(out.starts_with("0 1 2 ")) << out;
    // The mask follows the six characters "0 1 2 " and is hexadecimal. Signal n has bit n - 1, so
    // SIGPIPE, 13, is bit 12, or 0x1000.
    auto ignored = std::stoull(out.substr(6), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
}

TEST(Process, GroupsAndSessions) {
    // Field 5 of /proc/<pid>/stat is the process group, field 6 the session.
    auto ids = [](process::Group g) {
        // $$ is the shell's id, so cut reads the shell's entry and not its own. Splitting at
        // blanks works because the name in field 2, (sh), has none.
        auto o = sh("cut -d' ' -f1,5,6 /proc/$$/stat");
        o.group = g;
        auto child = process::spawn(o);
        std::istringstream in(collect(*child).out);
        pid_t pid = 0, pgid = 0, sid = 0;
        in >> pid >> pgid >> sid;
        child->wait();
        return std::tuple{pid, pgid, sid};
    };
    // The leader of a new session also leads a new group, so all three ids are equal. A new group
    // alone, tested next, stays in this process's session.
    auto [p1, g1, s1] = ids(process::Group::NewSession);
    EXPECT_EQ(g1, p1);
    EXPECT_EQ(s1, p1);
    auto [p2, g2, s2] = ids(process::Group::NewGroup);
    EXPECT_EQ(g2, p2);
    EXPECT_EQ(s2, getsid(0));
    auto [p3, g3, s3] = ids(process::Group::Inherit);
    EXPECT_EQ(g3, getpgrp());
    EXPECT_EQ(s3, getsid(0));
}

TEST(Process, WaitWithADeadlineAndAGroupSignalReachingAGrandchild) {
    // The shell prints the sleeper's id and then waits, so both are still in the group when the
    // signal is sent.
    auto o = sh("sleep 60 & echo $!; wait");
    o.group = process::Group::NewGroup;
    auto child = process::spawn(o);
    ASSERT_TRUE(child);
    process::OutputReader reader(std::move(child->out), std::move(child->err));
    auto first = reader.next(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first && std::holds_alternative<process::Chunk>(*first));
    // stoi stops at the newline that echo adds.
    pid_t grandchild = std::stoi(std::get<process::Chunk>(*first).bytes);

    auto early = child->wait_until(std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(early);
    // Two layers: the outer value says that the wait itself worked, the inner one is empty because
    // the child is still running after 50 ms.
    EXPECT_FALSE(*early);

    // The child's pid serves as the group id because NewGroup made it the leader.
    ASSERT_TRUE(process::signal_group(child->pid(), SIGTERM));
    auto exit = child->wait();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->signaled);
    // The sleeper is not our child, so wait() cannot be used on it; its end has to be polled.
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

// A group whose leader ignores SIGTERM and one whose leader has ended and been reaped with a member left behind
// both end at the kill; a child that stays in our own group is not touched, nor is this process.
TEST(Process, KillingTheStartedGroupsReachesEveryGroupAndOnlyThose) {
    // Returns the id that the script prints first, or 0 after a recorded failure.
    auto first_line = [](process::Child& child) {
        process::OutputReader reader(std::move(child.out), std::move(child.err));
        auto r = reader.next(std::chrono::steady_clock::now() + 10s);
        EXPECT_TRUE(r && std::holds_alternative<process::Chunk>(*r));
        return r && std::holds_alternative<process::Chunk>(*r) ? std::stoi(std::get<process::Chunk>(*r).bytes) : 0;
    };
    // The sleeper inherits the ignored SIGTERM from the shell, so neither of them would end at
    // that signal.
    auto stubborn = sh("trap '' TERM; sleep 60 & echo $!; wait");
    stubborn.group = process::Group::NewSession;
    auto held = process::spawn(stubborn);
    ASSERT_TRUE(held);
    const pid_t held_member = first_line(*held);

    auto leaving = sh("sleep 60 >/dev/null 2>&1 & echo $!");
    leaving.group = process::Group::NewGroup;
    auto left = process::spawn(leaving);
    ASSERT_TRUE(left);
    const pid_t left_member = first_line(*left);
    // The leader is reaped here, yet its group lives on as long as the sleeper is in it. The kill
    // must therefore not depend on the leader still being there.
    ASSERT_TRUE(left->wait()->success());

    auto ours = process::spawn(sh("exec sleep 60"));
    ASSERT_TRUE(ours);

    // Both members must be alive before the kill, or finding them gone afterwards would prove
    // nothing.
    ASSERT_TRUE(alive(held_member) && alive(left_member));
    process::kill_started_groups();
    auto ended = held->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->signaled && ended->code == SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(held_member) && !alive(left_member); }));
    EXPECT_TRUE(alive(ours->pid()));
}

// The list holds what each thread started, and only the processes of the parent asked about.
TEST(Process, ChildrenAreListedWhicheverThreadStartedThem) {
    auto family = sh("sleep 60 & sleep 60 & wait");
    family.group = process::Group::NewGroup;
    auto parent = process::spawn(family);
    ASSERT_TRUE(parent);
    std::optional<process::Child> from_thread;
    std::atomic<bool> started = false, done = false;
    std::thread other([&] {
        from_thread.emplace(*process::spawn(sh("exec sleep 60")));
        // Set only after from_thread is filled: the main thread reads from_thread once it has seen
        // started, and this order makes that read well defined.
        started = true;
        while (!done) std::this_thread::sleep_for(1ms);
    });
    auto names = [](pid_t of) {
        std::map<pid_t, std::string> out;
        for (const auto& child : process::children(of)) out[child.pid] = child.name;
        return out;
    };
    // Until its exec a child carries the name of the shell it was forked from.
    ASSERT_TRUE(eventually([&] {
        const auto two = names(parent->pid());
        return started && two.size() == 2 &&
               std::ranges::all_of(two, [](const auto& child) { return child.second == "sleep"; });
    }));
    const auto ours = names(getpid());
    EXPECT_EQ(ours.count(from_thread->pid()), 1u);
    EXPECT_EQ(ours.at(parent->pid()), "sh");
    // The two sleepers are grandchildren of this process: they are listed for the shell and must
    // not appear in our own list.
    for (const auto& [pid, name] : names(parent->pid())) EXPECT_EQ(ours.count(pid), 0u) << pid;
    done = true;
    other.join();
    // The sleepers share the shell's group, so one signal ends all three.
    EXPECT_TRUE(process::signal_group(parent->pid(), SIGKILL));
}

// Waiting for an end leaves the status to the one who started the process.
TEST(Process, WaitingForChildrenToEndReapsNone) {
    auto quick = process::spawn(sh("exit 3"));
    auto slow = process::spawn(sh("exec sleep 60"));
    ASSERT_TRUE(quick && slow);
    // Picks one child from the list of all children of this process, which may hold others as
    // well.
    auto only = [](pid_t pid) {
        std::vector<process::Started> out;
        for (auto& child : process::children(getpid()))
            if (child.pid == pid) out.push_back(std::move(child));
        return out;
    };
    auto quick_one = only(quick->pid());
    auto slow_one = only(slow->pid());
    // quick may have ended by now. It still counts as a child until it is reaped, so it must be
    // listed either way.
    ASSERT_EQ(quick_one.size(), 1u);
    ASSERT_EQ(slow_one.size(), 1u);
    // The result is the ids that have not ended by the deadline; empty means that all have.
    EXPECT_TRUE(process::wait_ended(quick_one, std::chrono::steady_clock::now() + 30s).empty());
    // The exit code can still be fetched, which shows that wait_ended did not consume it.
    EXPECT_EQ(quick->wait()->code, 3);
    EXPECT_EQ(process::wait_ended(slow_one, std::chrono::steady_clock::now() + 50ms), std::vector{slow->pid()});
    ASSERT_TRUE(slow->signal(SIGKILL));
    EXPECT_TRUE(process::wait_ended(slow_one, std::chrono::steady_clock::now() + 30s).empty());
    auto killed = slow->wait();
    ASSERT_TRUE(killed);
    EXPECT_TRUE(killed->signaled && killed->code == SIGKILL);
}

TEST(Process, ReaderTimesOutThenSeesBothPipesEnd) {
    // The script blocks in read until it gets a line, so nothing can arrive before the test writes
    // to its input.
    auto o = sh("read line; echo \"out $line\"; echo err >&2");
    o.in = process::Stdio::Pipe;
    auto child = process::spawn(o);
    ASSERT_TRUE(child);
    process::OutputReader reader(std::move(child->out), std::move(child->err));
    auto quiet = reader.next(std::chrono::steady_clock::now() + 20ms);
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(std::holds_alternative<support::TimedOut>(*quiet));

    ASSERT_EQ(::write(child->in.get(), "x\n", 2), 2);
    child->in.reset();
    std::string out, err;
    for (;;) {
        auto r = reader.next(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(r);
        // A timeout is a normal result and not an error, so it has to be ruled out separately from
        // the check above.
        ASSERT_FALSE(std::holds_alternative<support::TimedOut>(*r));
        if (std::holds_alternative<support::Closed>(*r)) break;
        const auto& chunk = std::get<process::Chunk>(*r);
        (chunk.stream == process::Stream::Out ? out : err) += chunk.bytes;
    }
    EXPECT_EQ(out, "out x\n");
    EXPECT_EQ(err, "err\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(Process, DroppingAChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto child = process::spawn(sh("exec sleep 60"));
        ASSERT_TRUE(child);
        pid = child->pid();
        ASSERT_TRUE(alive(pid));
    }
    // Checked once, without polling: the child must be gone by the time its destructor returns.
    EXPECT_FALSE(alive(pid));
}

TEST(Process, CaptureReadsBothLargeOutputsToTheEnd) {
    // Each stream gets more than a pipe holds, the error output first: reading one after the other would stall.
    auto o = sh("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; exit 3");
    o.out = process::Stdio::Null;  // asked for or not, both are captured
    auto got = process::capture(o);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->out, std::string(300000, 'o'));
    EXPECT_EQ(got->err, std::string(300000, 'e'));
    EXPECT_FALSE(got->exit.signaled);
    // A non-zero exit is still a successful capture, with the code in the result; only a program
    // that cannot be started, as below, gives an error.
    EXPECT_EQ(got->exit.code, 3);

    process::Options missing;
    missing.program = "bl-no-such-program";
    auto failed = process::capture(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "bl-no-such-program: No such file or directory");
}

// A captured program that does not end by itself is ended at its time or at the caller's stop, whatever it does
// with its outputs and with SIGTERM, and so is what it started in its own group.
TEST(Process, CaptureEndsAProgramAtItsDeadlineOrAtTheStop) {
    using Cut = process::Captured::Cut;
    struct Case {
        std::string name;
        std::string script;
        bool own_session;
        // The stop signal is raised before the capture begins, so the capture meets it already
        // set.
        bool raised;
        Cut cut;
        // The signal expected to end the program, or 0 when it ends by itself.
        int signal;
        // Not compared for the own_session case, whose output is an id that differs on each run.
        std::string out;
    };
    // The case that closes its outputs shows that the end of both pipes must not be taken for the
    // end of the program. The one that ignores SIGTERM needs SIGKILL to end. In both, what was
    // written before the cut is kept.
    const Case cases[] = {
        {"sleeps", "sleep 60", false, false, Cut::TimedOut, SIGTERM, ""},
        {"closes its outputs and sleeps", "echo hi; exec >/dev/null 2>&1; sleep 60", false, false, Cut::TimedOut,
         SIGTERM, "hi\n"},
        {"ignores SIGTERM", "trap '' TERM; echo hi; sleep 60", false, false, Cut::TimedOut, SIGKILL, "hi\n"},
        {"started another in its group", "sleep 60 & echo $!; wait", true, false, Cut::TimedOut, SIGTERM, ""},
        {"stopped", "sleep 60", false, true, Cut::Stopped, SIGTERM, ""},
        {"ends in time", "echo done", false, false, Cut::No, 0, "done\n"},
    };
    for (const auto& c : cases) {
        auto o = sh(c.script);
        if (c.own_session) o.group = process::Group::NewSession;
        support::StopSignal stop;
        if (c.raised) stop.stop();
        // Filled in by the thread below and read only after its join, so no lock is needed.
        std::optional<process::Result<process::Captured>> got;
        // The capture runs on a thread that carries stop as its stop signal. A raised case gets an
        // hour as its limit, so only the stop can end it in time; the others get 300 ms.
        support::NamedThread(
            "bl-test", [&] { got = process::capture(o, c.raised ? std::chrono::hours(1) : 300ms); }, stop)
            .join();
        ASSERT_TRUE(got && *got) << c.name;
        const auto& ran = **got;
        EXPECT_EQ(ran.cut, c.cut) << c.name;
        EXPECT_EQ(ran.exit.signaled, c.signal != 0) << c.name;
        if (c.signal != 0) {
            EXPECT_EQ(ran.exit.code, c.signal) << c.name;
        }
        // The output is the id of the sleeper in the program's group, which must be gone along
        // with the program.
        if (c.own_session) {
            const pid_t started = std::stoi(ran.out);
            EXPECT_TRUE(eventually([&] { return !alive(started); })) << c.name;
        } else {
            EXPECT_EQ(ran.out, c.out) << c.name;
        }
    }
}
