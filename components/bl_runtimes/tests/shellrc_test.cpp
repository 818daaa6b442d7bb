/*
 * Checks the editing of the program's marked block in a shell start-up file, from pure text
 * functions up to files under stress. The text functions find, merge, move and drop the block;
 * apply, remove_lines and undo wrap them with checks, a backup named after the caller's stamp and
 * a replacement by rename. The later tests trace the system calls, kill a helper program in the
 * middle of its edits, run edits from two threads and follow how backups are shared and pruned.
 * Expected texts are built by block(), so the marker and comment constants must match the
 * program's output byte for byte.
 */
#include "bl_runtimes/shellrc.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bl_runtimes/run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/unprivileged.hpp"
#include "test_files.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string start = "# >>> brimlatch >>>\n";
const std::string comment =
    "# Added by Brimlatch (Runtimes) so new terminals run your default versions. Remove this block to undo.\n";
const std::string end = "# <<< brimlatch <<<\n";

// The block as the program writes it.
std::string block(const std::vector<std::string>& lines) {
    // block({"x"}) is four lines: start marker, comment, x, end marker. Without lines it still has
    // both markers and the comment.
    std::string out = start + comment;
    for (const auto& l : lines) out += l + "\n";
    return out + end;
}

// A fingerprint that shows whether a file was touched: a replacement by rename changes the inode,
// and a write in place changes the modification time, compared down to nanoseconds.
struct Stat {
    ino_t inode = 0;
    timespec mtime{};
    mode_t mode = 0;
    bool operator==(const Stat& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode;
    }
};

Stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // stat follows links, so this describes the file behind a link. The mask drops the file type
    // bits and leaves a mode that compares directly with values such as 0600.
    return {st.st_ino, st.st_mtim, st.st_mode & 07777};
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // A directory is read in no fixed order, so the names are sorted before tests compare them
    // with exact lists.
    std::ranges::sort(out);
    return out;
}

void write_mode(const fs::path& p, const std::string& text, mode_t mode) {
    write_file(p, text);
    // The mode is set after the text is written, so the umask has no say in it and even a 0444
    // file gets its content first.
    fs::permissions(p, static_cast<fs::perms>(mode));
}

}  // namespace

TEST(ShellrcText, WithLinesAndWithoutBlock) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> lines;
        std::string with;     // with_lines of the text and the lines
        std::string without;  // without_block of the text
    };
    // An existing block is taken out together with one blank line before it, and the merged block
    // goes to the end after one blank line. So "a", two blank lines, a block with y and then "b"
    // becomes a, b, a blank line and a block with y, x. Lines already there keep their place and
    // are not doubled; in lines read from a block, trailing blanks are cut and leading ones kept.
    const Case cases[] = {
        {"empty text", "", {"x"}, block({"x"}), ""},
        {"one word without a newline", "a", {"x"}, "a\n\n" + block({"x"}), "a"},
        {"a block in the middle after blank lines",
         "a\n\n\n" + block({"y"}) + "b\n",
         {"x"},
         "a\nb\n\n" + block({"y", "x"}),
         "a\nb\n"},
        {"a block with a trailing blank", "a\n\n" + block({"y"}) + "\n", {"y"}, "a\n\n\n" + block({"y"}), "a\n\n"},
        {"a start marker alone",
         "a\n\n" + start + "old\n  rest  \n",
         {"x"},
         "a\n\n" + block({"old", "  rest", "x"}),
         "a\n"},
        {"a block at the end already", "a\n\n" + block({"x", "y"}), {"y", "x"}, "a\n\n" + block({"x", "y"}), "a\n"},
        {"empty lines and trailing blanks in the block",
         "a\n\n" + start + comment + "x  \n\n" + end,
         {"x"},
         "a\n\n" + block({"x"}),
         "a\n"},
        {"an end marker with nothing after it",
         "a\n" + start + "x\n# <<< brimlatch <<<",
         {},
         "a\n\n" + block({"x"}),
         "a\n"},
        {"text after the block stays in place",
         block({"x"}) + "tail\n",
         {"z"},
         "tail\n\n" + block({"x", "z"}),
         "tail\n"},
    };
    // These two functions take everything after a lone start marker as the block. The file
    // functions are stricter and refuse such a file, as RefusalsLeaveTheFileAlone shows.
    for (const auto& c : cases) {
        EXPECT_EQ(shellrc::with_lines(c.text, c.lines), c.with) << c.name;
        EXPECT_EQ(shellrc::without_block(c.text), c.without) << c.name;
    }
}

TEST(ShellrcText, BlockLines) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A marker must be a line of its own, trailing blanks and CR aside; inside an echo it is
    // ordinary text. Any line that starts like the program's comment is dropped, as are blank
    // lines. Several blocks are read as one with duplicates removed: a, c and then b, a give a, c,
    // b.
    const Case cases[] = {
        {"", {}},
        {"x\ny\n", {}},
        {block({"a", "b"}), {"a", "b"}},
        {"before\n" + start + "a\n  \n# Added by Brimlatch, by hand\nb \t\n", {"a", "b"}},
        {block({"a", "c"}) + "after\n" + block({"b", "a"}), {"a", "c", "b"}},
        {"# <<< brimlatch <<<\n" + start + "a\n" + end, {"a"}},
        {"echo '# >>> brimlatch >>>'\nx\n" + start + "a\necho '# <<< brimlatch <<<'\n" + end,
         {"a", "echo '# <<< brimlatch <<<'"}},
        {"# >>> brimlatch >>> \t\r\na\r\n# <<< brimlatch <<<\r\nb\n", {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shellrc::block_lines(c.text), c.lines) << c.text;
}

TEST(ShellrcFile, ApplyWritesOnlyWhatChanges) {
    support::TempDir dir;
    const auto rc = dir / ".bashrc";

    // The last argument is the stamp that ends the backup's name. The result is an error, success
    // without a backup, or the path of the backup.
    auto created = shellrc::apply(rc, {"x"}, "10");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(*created, std::nullopt) << "a file that did not exist has no backup";
    EXPECT_EQ(read_file(rc), block({"x"}));

    write_file(rc, "alias l=ls\n\n" + block({"x"}));
    const Stat before = stat_of(rc);
    std::this_thread::sleep_for(10ms);  // so that a rewrite would show in the modification time
    auto same = shellrc::apply(rc, {"x"}, "11");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, std::nullopt);
    // When the new text equals the old one nothing may be written, not even the same bytes again.
    EXPECT_EQ(stat_of(rc), before) << "the same inode and modification time";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".bashrc"}) << "no backup";

    // The block holds the right line but stands before the user's text. Moving it to the end is a
    // change, so a backup is made although no line was added.
    const std::string elsewhere = block({"x"}) + "alias l=ls\n";
    write_file(rc, elsewhere);
    auto moved = shellrc::apply(rc, {"x"}, "12");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, dir / ".bashrc.brimlatch-bak-12");
    EXPECT_EQ(read_file(**moved), elsewhere);
    EXPECT_EQ(read_file(rc), "alias l=ls\n\n" + block({"x"}));
}

TEST(ShellrcFile, ModesSurviveInTheFileAndItsBackup) {
    for (mode_t mode : {0600, 0644}) {
        support::TempDir dir;
        const auto rc = dir / ".zshrc";
        write_mode(rc, "setopt autocd\n", mode);
        auto saved = shellrc::apply(rc, {"x"}, "7");
        // Both layers matter: the edit succeeded, and it made a backup.
        ASSERT_TRUE(saved && *saved) << std::oct << mode;
        EXPECT_EQ(stat_of(rc).mode, mode);
        // The backup repeats the user's text, so a private 0600 file must not become readable
        // through a backup with wider bits.
        EXPECT_EQ(stat_of(**saved).mode, mode);
        ASSERT_TRUE(shellrc::undo(rc, "8"));
        EXPECT_EQ(stat_of(rc).mode, mode);
        // The undo makes its own backup, taken from the file with the block in it, and that one
        // has to keep the mode too.
        EXPECT_EQ(stat_of(dir / ".zshrc.brimlatch-bak-8").mode, mode);
    }
}

TEST(ShellrcFile, ALinkedStartupFileStaysALink) {
    support::TempDir dir;
    fs::create_directories(dir / "home");
    write_mode(dir / "dotfiles/bashrc", "export EDITOR=vi\n", 0600);
    const auto rc = dir / "home/.bashrc";
    // A relative link is resolved from the folder that holds it, here home, and not from the
    // working folder of the test.
    fs::create_symlink("../dotfiles/bashrc", rc);

    auto saved = shellrc::apply(rc, {"x"}, "5");
    ASSERT_TRUE(saved) << saved.error().message();
    // Renaming a new file over the link itself would turn it into a plain file and cut it off from
    // the dotfiles folder, so the replacement has to happen at the link's target.
    EXPECT_TRUE(fs::is_symlink(rc));
    EXPECT_EQ(fs::read_symlink(rc), "../dotfiles/bashrc");
    EXPECT_EQ(read_file(dir / "dotfiles/bashrc"), "export EDITOR=vi\n\n" + block({"x"}));
    EXPECT_EQ(stat_of(dir / "dotfiles/bashrc").mode, 0600u);
    ASSERT_TRUE(*saved);
    EXPECT_EQ(read_file(**saved), "export EDITOR=vi\n");
    // Neither the backup nor a temporary file may be left in the folder the link points into.
    EXPECT_EQ(names_in(dir / "dotfiles"), std::vector<std::string>{"bashrc"});
}

// A file the user cannot change (root's immutable flag stands in for a read-only checkout, which root could write).
TEST(ShellrcFile, AReadOnlyLinkTargetFailsAndStaysAsItWas) {
    support::TempDir dir;
    fs::create_directories(dir / "home");
    const auto target = dir / "dotfiles/bashrc";
    // These bits alone do not stop a rename over the file, which needs rights on the folder and
    // not on the file. The edit must therefore look at the target's own permissions.
    write_mode(target, "export EDITOR=vi\n", 0444);
    fs::create_symlink(target, dir / "home/.bashrc");
    // Root ignores the mode bits, so the immutable flag is needed there. For other users the first
    // condition is false and chattr does not run.
    if (::geteuid() == 0 && std::system(("chattr +i '" + target.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system has no immutable flag, and root may write any file";

    auto saved = shellrc::apply(dir / "home/.bashrc", {"x"}, "5");
    // The flag is cleared before the first ASSERT: that could leave the test early, and the
    // temporary folder could not be deleted with an immutable file in it.
    if (::geteuid() == 0) (void)std::system(("chattr -i '" + target.string() + "'").c_str());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, Error::Kind::Internal);
    // The message has to name the real file that cannot be written, not the link the caller
    // passed.
    EXPECT_NE(saved.error().message().find(target.string()), std::string::npos) << saved.error().message();
    EXPECT_TRUE(fs::is_symlink(dir / "home/.bashrc"));
    EXPECT_EQ(read_file(target), "export EDITOR=vi\n");
    EXPECT_EQ(names_in(dir / "dotfiles"), std::vector<std::string>{"bashrc"});
    EXPECT_EQ(names_in(dir / "home"), std::vector<std::string>{".bashrc"}) << "no backup beside the link";
}

TEST(ShellrcFile, RefusalsLeaveTheFileAlone) {
    const std::string open_block = "a\n\n" + start + comment + "x\nalias l=ls\n";
    struct Case {
        std::string name;
        std::string text;
        std::function<Error(const fs::path&)> edit;
        Error::Kind kind;
        std::string message;  // "{file}" stands for the file's path
    };
    // Takes the results of apply, remove_lines and undo alike and reduces them to an error. An
    // edit that wrongly succeeds becomes an Internal error, which fails the comparison since the
    // cases below expect Invalid.
    auto refused = [](auto result) { return result ? Error::internal("not refused") : result.error(); };
    // New lines are checked more strictly than existing text: a marker anywhere in a line is
    // refused, even behind an echo, where block_lines would not take it for one. In a file, a
    // second start marker before any end marker counts as a missing end.
    const Case cases[] = {
        {"a line with a newline", "a\n",
         [&](const fs::path& f) {
             // One bad line refuses the whole call; the good line x is not written on its own.
             return refused(shellrc::apply(f, {"x", "y\nz"}, "1"));
         },
         Error::Kind::Invalid, "bad shell line"},
        {"a line with the start marker", "a\n",
         [&](const fs::path& f) { return refused(shellrc::apply(f, {"echo # >>> brimlatch >>>"}, "1")); },
         Error::Kind::Invalid, "bad shell line"},
        {"a line with the end marker", "a\n",
         [&](const fs::path& f) { return refused(shellrc::apply(f, {"# <<< brimlatch <<<"}, "1")); },
         Error::Kind::Invalid, "bad shell line"},
        {"apply to a block without its end", open_block,
         [&](const fs::path& f) { return refused(shellrc::apply(f, {"y"}, "1")); }, Error::Kind::Invalid,
         "the Brimlatch block in {file} has no end marker"},
        {"remove from a block without its end", open_block,
         [&](const fs::path& f) { return refused(shellrc::remove_lines(f, {"x"}, "1")); }, Error::Kind::Invalid,
         "the Brimlatch block in {file} has no end marker"},
        {"undo of a block without its end", open_block,
         [&](const fs::path& f) { return refused(shellrc::undo(f, "1")); }, Error::Kind::Invalid,
         "the Brimlatch block in {file} has no end marker"},
        {"an end marker without its start", "a\n" + end + "b\n\n" + block({"x"}),
         [&](const fs::path& f) { return refused(shellrc::apply(f, {"y"}, "1")); }, Error::Kind::Invalid,
         "the Brimlatch block in {file} has an end marker without its start"},
        {"a start marker inside the block", "a\n\n" + start + "x\n" + block({"y"}),
         [&](const fs::path& f) { return refused(shellrc::undo(f, "1")); }, Error::Kind::Invalid,
         "the Brimlatch block in {file} has no end marker"},
        {"an end marker alone, for undo", "a\n" + end,
         [&](const fs::path& f) { return refused(shellrc::undo(f, "1")); }, Error::Kind::Invalid,
         "the Brimlatch block in {file} has an end marker without its start"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const auto rc = dir / ".bashrc";
        write_file(rc, c.text);
        const Stat before = stat_of(rc);
        auto error = c.edit(rc);
        EXPECT_EQ(error.kind, c.kind) << c.name;
        auto message = c.message;
        // The path is known once the temporary folder exists, so it is filled in here; 6 is the
        // length of "{file}".
        if (auto at = message.find("{file}"); at != std::string::npos) message.replace(at, 6, rc.string());
        EXPECT_EQ(error.message(), message) << c.name;
        EXPECT_EQ(read_file(rc), c.text) << c.name;
        // Equal text would also pass after a rewrite with the same bytes; the same inode and
        // modification time rule that out.
        EXPECT_EQ(stat_of(rc), before) << c.name;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".bashrc"}) << c.name;
    }
}

TEST(ShellrcFile, RemoveLinesAndUndo) {
    struct Case {
        std::string name;
        std::string text;
        std::function<Result<bool>(const fs::path&)> edit;
        bool changed;
        std::string after;
    };
    // Removing the last line drops the whole block and the blank line before it. If lines remain,
    // the block also moves to the end: a, a block with x, y and then b become a, b, a blank line
    // and a block with y. Removing a line the block lacks, or undoing without a block, succeeds
    // but reports false.
    const Case cases[] = {
        {"the only line takes the block with it", "a\n\n" + block({"x"}),
         [](const fs::path& f) { return shellrc::remove_lines(f, {"x"}, "3"); }, true, "a\n"},
        {"one of two lines", "a\n\n" + block({"x", "y"}) + "b\n",
         [](const fs::path& f) { return shellrc::remove_lines(f, {"x"}, "3"); }, true, "a\nb\n\n" + block({"y"})},
        {"a line the block does not hold", "a\n\n" + block({"x"}),
         [](const fs::path& f) { return shellrc::remove_lines(f, {"z"}, "3"); }, false, "a\n\n" + block({"x"})},
        {"undo of the block", "a\n\n" + block({"x", "y"}) + "b\n",
         [](const fs::path& f) { return shellrc::undo(f, "3"); }, true, "a\nb\n"},
        {"undo without a block", "a\n", [](const fs::path& f) { return shellrc::undo(f, "3"); }, false, "a\n"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const auto rc = dir / ".bashrc";
        write_file(rc, c.text);
        auto changed = c.edit(rc);
        ASSERT_TRUE(changed) << c.name << ": " << changed.error().message();
        EXPECT_EQ(*changed, c.changed) << c.name;
        EXPECT_EQ(read_file(rc), c.after) << c.name;
        if (c.changed) {
            EXPECT_EQ(read_file(dir / ".bashrc.brimlatch-bak-3"), c.text) << c.name;
        } else {
            // An edit that changes nothing must not leave a backup either.
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".bashrc"}) << c.name << ": no backup";
        }
    }
    support::TempDir dir;
    // A missing file is no error for these two: there is nothing to take out, so they report that
    // nothing changed.
    EXPECT_EQ(shellrc::remove_lines(dir / ".bashrc", {"x"}, "3"), false) << "a missing file";
    EXPECT_EQ(shellrc::undo(dir / ".bashrc", "3"), false) << "a missing file";
}

TEST(ShellrcFile, ALaterBackupWithTheSameStampReplacesTheEarlier) {
    support::TempDir dir;
    const auto rc = dir / ".bashrc";
    write_file(rc, "first\n");
    ASSERT_TRUE(shellrc::apply(rc, {"x"}, "9"));
    // The first call saved "first" under stamp 9. This one saves the text with x in it under the
    // same name, so the earlier copy is gone and one backup remains.
    ASSERT_TRUE(shellrc::apply(rc, {"y"}, "9"));
    EXPECT_EQ(read_file(dir / ".bashrc.brimlatch-bak-9"), "first\n\n" + block({"x"}));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".bashrc", ".bashrc.brimlatch-bak-9"}));
}

// The temporary file is private from its first moment, gets the start-up file's bits before any byte, and is on
// disk before it takes the start-up file's name; the folder is flushed after, so the new name lasts too.
TEST(ShellrcFile, TheTemporaryFileIsPrivateAndFlushedBeforeTheRename) {
    support::TempDir dir;
    const auto rc = dir / ".bashrc";
    write_mode(rc, "a\n", 0644);
    const auto log = dir / "strace.log";
    run::SystemRunner runner(30s);
    // With -f and an output file, strace puts the process number before each call, which the
    // parsing below strips. The trace is limited to the calls that open, change, write, flush or
    // rename files.
    run::Cmd editor("strace", {"-f", "-qq", "-s", "4096", "-o", log.string(), "-e",
                               "trace=openat,open,fchmod,write,fsync,fdatasync,rename,renameat,renameat2,close",
                               BL_RC_EDITOR, "once", rc.string(), "x"});
    // The leak checker of a sanitized build cannot run under ptrace and would fail the editor at its exit.
    editor.env("ASAN_OPTIONS", "detect_leaks=0");
    auto ran = runner.run(editor, [](const std::string&) {});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(read_file(rc), "a\n\n" + block({"x"}));

    // The temporary file lies in the same folder as the start-up file, since a rename replaces a
    // file in one step just within one file system.
    const std::string temporary = (dir / ".bashrc.brimlatch-tmp").string();
    std::vector<std::string> events;  // what happened to the temporary file and its folder, in order
    std::string fd, folder_fd;
    bool renamed = false;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        // strace pads the process number with spaces to five places.
        auto call = line.substr(std::min(line.find_first_not_of(' ', line.find(' ')), line.size()));
        // The return value follows the last "= ", because written text may contain the same
        // characters: a call that ends in ") = 5" gives "5".
        auto result = call.substr(call.rfind("= ") + 2);
        if (call.starts_with("openat(") && call.contains("\"" + temporary + "\"")) {
            fd = result.substr(0, result.find(' '));
            // With O_NOFOLLOW the open fails on a link that already has the temporary name, so the
            // text cannot be written through it to another file.
            EXPECT_TRUE(call.contains("O_NOFOLLOW")) << call;
            EXPECT_TRUE(call.contains(", 0600)")) << call;
            events.push_back("open");
        } else if (renamed && call.starts_with("openat(") && call.contains("\"" + dir.path().string() + "\"") &&
                   call.contains("O_DIRECTORY")) {
            // An open of the folder counts just after the rename, because a flush before it would
            // not cover the new name.
            folder_fd = result.substr(0, result.find(' '));
            events.push_back("open folder");
        } else if (!fd.empty() && call.starts_with("fchmod(" + fd + ",")) {
            EXPECT_TRUE(call.starts_with("fchmod(" + fd + ", 0644)")) << call;
            events.push_back("chmod");
        } else if (!fd.empty() && call.starts_with("write(" + fd + ",")) {
            // Several writes in a row count as one event, so the test does not depend on how the
            // text is split up. A known descriptor means "open" was recorded, so back() has an
            // element to look at.
            if (events.back() != "write") events.push_back("write");
        } else if (!fd.empty() && call.starts_with("fsync(" + fd + ")")) {
            events.push_back("fsync");
        } else if (call.starts_with("rename") && call.contains("\"" + temporary + "\"")) {
            // The number is free again once the file is closed, and the folder may get the same
            // one. Forgetting it here keeps the folder's fsync from being taken for the file's.
            fd.clear();
            renamed = true;
            events.push_back("rename");
        } else if (!folder_fd.empty() && call.starts_with("fsync(" + folder_fd + ")")) {
            events.push_back("fsync folder");
            folder_fd.clear();
        }
    }
    EXPECT_EQ(events,
              (std::vector<std::string>{"open", "chmod", "write", "fsync", "rename", "open folder", "fsync folder"}));
}

// A process killed at any moment of its edits leaves the old text or the new one, never an empty or partial file.
TEST(ShellrcFile, KillAtAnyMomentLeavesAWholeFile) {
    support::TempDir dir;
    const auto rc = dir / ".bashrc";
    const std::string user = "export PATH=\"$HOME/bin:$PATH\"\nalias gs='git status'\n";
    write_file(rc, user);
    // The other complete text: the user's lines, one blank line and the block. Anything else found
    // after a kill is a damaged file.
    const std::string with = user + "\n" + block({"x"});
    // Seeded anew on each run, so repeated runs try different moments; the round in the failure
    // message is no seed to repeat one with.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment_us(0, 20000);
    // The file is not put back between rounds, so each new editor starts from whatever the killed
    // one left in the folder.
    for (int round = 0; round < 25; ++round) {
        support::process::Options o;
        o.program = BL_RC_EDITOR;
        o.args = {"churn", rc.string(), "x"};
        o.err = support::process::Stdio::Null;
        auto child = support::process::spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        support::process::OutputReader reader(std::move(child->out), {});
        std::string said;
        // Waits until the editor reports that it is running, so the kill does not fall into its
        // start. Output may arrive in pieces, so the word is looked for in all that was read so
        // far.
        while (!said.contains("ready")) {
            auto next = reader.next(std::chrono::steady_clock::now() + 10s);
            ASSERT_TRUE(next && std::holds_alternative<support::process::Chunk>(*next)) << "the editor got going";
            said += std::get<support::process::Chunk>(*next).bytes;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
        // SIGKILL cannot be caught, so the editor has no chance to finish or clean up.
        ASSERT_TRUE(child->signal(SIGKILL));
        auto exit = child->wait();
        // Ended by a signal means that the editor was still at work when it was killed, not
        // finished by itself.
        ASSERT_TRUE(exit && exit->signaled) << "round " << round;
        auto text = read_file(rc);
        EXPECT_TRUE(text == user || text == with) << "round " << round << ":\n" << text;
    }
}

// Two edits at once from different threads: neither is lost.
TEST(ShellrcFile, ALineAddedDuringOtherEditsIsThereAtTheEnd) {
    support::TempDir dir;
    const auto rc = dir / ".bashrc";
    write_file(rc, "a\n");
    std::atomic<int> rounds = 0;
    std::atomic<bool> done = false;
    std::jthread churn([&] {
        for (; rounds < 200; ++rounds) {
            EXPECT_TRUE(shellrc::apply(rc, {"second"}, "1"));
            EXPECT_TRUE(shellrc::remove_lines(rc, {"second"}, "1"));
        }
        done = true;
    });
    while (rounds < 100 && !done) std::this_thread::yield();
    auto added = shellrc::apply(rc, {"first"}, "2");
    ASSERT_TRUE(added) << added.error().message();
    // The file may be read just after the last edit; waiting for the destructor of the jthread
    // would be too late for the check below.
    churn.join();
    // If two edits had read the same old text, the later write would undo the earlier one: "first"
    // would be missing or "second" would be back.
    EXPECT_EQ(shellrc::block_lines(read_file(rc)), std::vector<std::string>{"first"});
}

namespace {

std::vector<std::string> backups_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& name : names_in(folder))
        if (name.contains(".brimlatch-bak-")) out.push_back(name);
    return out;
}

// Sets the umask for one test and puts the old one back.
struct Umask {
    mode_t saved;
    // umask returns the mask it replaces, so setting the new one and saving the old one is a
    // single step. The mask belongs to the whole process, hence the restore at the end of the
    // scope.
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
};

}  // namespace

// Start-up files as users keep them, each added to twice and then undone, by a user without rights beyond
// their own: the user's lines stay byte for byte, and every change that was written left one backup.
TEST(ShellrcFile, TheUsersLinesStayTheUsers) {
    // Root could write the 0444 file, so the refusal below needs a user without such rights. When
    // the body has run elsewhere, this process has nothing left to do.
    support::testing::Unprivileged as_user;
    if (as_user.ran_elsewhere()) return;
    // Under this mask a file asked for as 0666 would come out as 0664. The new file is expected to
    // be 0644, so its mode must not be left to the mask.
    Umask mask(002);
    const std::string mine =
        "# note: keep the \"# >>> brimlatch >>>\" block at the very end\n"
        "export IMPORTANT=1\n"
        "alias gs='git status' # the <<< brimlatch <<< end comes after\n";
    // The comment's own newline is cut off and replaced by CRLF, so every line of this block ends
    // the way a Windows editor would leave it.
    const std::string crlf_block = "# >>> brimlatch >>>\r\n" + comment.substr(0, comment.size() - 1) +
                                   "\r\ny\r\n# <<< brimlatch <<<  \r\n";
    struct Case {
        std::string name;
        std::optional<std::string> text;  // none: no file yet
        mode_t mode;
        std::string applied;  // after adding "x", twice
        std::string undone;   // after undo
        std::size_t backups;
        mode_t applied_mode;
    };
    // Two backups are usual: one from the first apply and one from the undo, while the second
    // apply changes nothing. The new file has just the undo's backup and ends up empty, not
    // deleted. Two blocks with y and then z, y merge with x into y, z, x. In the CRLF case the
    // blank line before the block stays, because it is not a bare newline.
    const Case cases[] = {
        {"marker texts inside the user's lines", mine + "\n" + block({"y"}), 0644, mine + "\n" + block({"y", "x"}),
         mine, 2, 0644},
        {"markers with leading blanks are the user's", "  # >>> brimlatch >>>\n\tx\n  # <<< brimlatch <<<\n", 0600,
         "  # >>> brimlatch >>>\n\tx\n  # <<< brimlatch <<<\n\n" + block({"x"}),
         "  # >>> brimlatch >>>\n\tx\n  # <<< brimlatch <<<\n", 2, 0600},
        {"two blocks become one", "a\n\n" + block({"y"}) + "b\n\n" + block({"z", "y"}) + "c\n", 0644,
         "a\nb\nc\n\n" + block({"y", "z", "x"}), "a\nb\nc\n", 2, 0644},
        {"a block edited with CRLF lines", "a\r\n\r\n" + crlf_block + "b\r\n", 0644,
         "a\r\n\r\nb\r\n\n" + block({"y", "x"}), "a\r\n\r\nb\r\n", 2, 0644},
        {"a file the user may not write", "a\n\n" + block({"y"}), 0444, "a\n\n" + block({"y"}), "a\n\n" + block({"y"}),
         0, 0444},
        {"a new file", std::nullopt, 0, block({"x"}), "", 1, 0644},
        {"a group-writable file keeps its bits", mine, 0664, mine + "\n" + block({"x"}), mine, 2, 0664},
    };
    for (const auto& c : cases) {
        const fs::path dir = as_user.folder() / "home";
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto rc = dir / ".bashrc";
        if (c.text) write_mode(rc, *c.text, c.mode);
        const bool refused = c.mode == 0444;

        // The second pass adds the same line again under another stamp. It must succeed without
        // changing the text or making a backup, which the counts in the table confirm.
        for (const char* stamp : {"100", "101"}) {
            auto applied = shellrc::apply(rc, {"x"}, stamp);
            EXPECT_EQ(applied.has_value(), !refused) << c.name << " " << stamp;
        }
        EXPECT_EQ(read_file(rc), c.applied) << c.name;
        EXPECT_EQ(stat_of(rc).mode, c.applied_mode) << c.name;
        support::process::Options syntax;
        syntax.program = "bash";
        // With -n bash parses the file without running it, which shows that the edited file is
        // still valid shell.
        syntax.args = {"-n", rc.string()};
        auto checked = support::process::capture(syntax);
        ASSERT_TRUE(checked) << c.name;
        EXPECT_TRUE(checked->exit.success()) << c.name << ": " << checked->err;

        auto undone = shellrc::undo(rc, "102");
        EXPECT_EQ(undone.has_value(), !refused) << c.name;
        EXPECT_EQ(read_file(rc), c.undone) << c.name;
        EXPECT_EQ(backups_in(dir).size(), c.backups) << c.name;
        auto again = shellrc::undo(rc, "103");
        EXPECT_EQ(again.has_value(), !refused) << c.name;
        // The refused case has no value here, so there is nothing to look into; for the others a
        // second undo must find no block left.
        if (again) {
            EXPECT_FALSE(*again) << c.name << ": one undo takes every block";
        }
    }
}

// Turning the hook on and off again and again brings back the same two texts, each backed up once.
TEST(ShellrcFile, ToggledLinesKeepOneBackupOfEachText) {
    support::TempDir dir;
    const auto rc = dir / ".bashrc";
    const std::string user(64 * 1024, '#');
    write_file(rc, user + "\n");
    for (int i = 0; i < 30; ++i) {
        // Even stamps go to adding and odd ones to removing: the first round uses 1000 and 1001,
        // the last 1058 and 1059.
        const std::string stamp = std::to_string(1000 + 2 * i);
        auto on = shellrc::apply(rc, {"x"}, stamp);
        ASSERT_TRUE(on && *on) << i;
        // From the second round on, this text is already saved, so the path returned may be that
        // of the older backup; what counts is that it holds the text before the edit.
        EXPECT_EQ(read_file(**on), user + "\n") << i;
        ASSERT_TRUE(shellrc::remove_lines(rc, {"x"}, std::to_string(1001 + 2 * i))) << i;
    }
    // Of 60 edits two backups remain, both from the first round: a text that is already saved
    // keeps its first stamp and gets no second copy.
    EXPECT_EQ(backups_in(dir.path()),
              (std::vector<std::string>{".bashrc.brimlatch-bak-1000", ".bashrc.brimlatch-bak-1001"}));
    EXPECT_EQ(read_file(dir / ".bashrc.brimlatch-bak-1001"), user + "\n\n" + block({"x"}));
}

// Of the program's backups the newest five stay, judged by their stamps as numbers; other names are the user's.
TEST(ShellrcFile, TheNewestFiveBackupsStay) {
    support::TempDir dir;
    const auto rc = dir / ".bashrc";
    // As numbers these are 8, 9, 10, 99, 100 and 101. With the new 1000 there are seven, so 8 and
    // 9 have to go. Compared as text, "8" and "9" would be the highest and would wrongly stay.
    for (const char* stamp : {"8", "9", "10", "99", "0100", "101"})
        write_file(dir / (std::string(".bashrc.brimlatch-bak-") + stamp), std::string("old ") + stamp + "\n");
    write_file(dir / ".bashrc.brimlatch-bak-mine", "kept by hand\n");
    write_file(dir / ".zshrc.brimlatch-bak-1", "another file's\n");
    // A folder with a backup's name. Its stamp 2 is the lowest of all, yet it stays, since pruning
    // takes files.
    fs::create_directories(dir / ".bashrc.brimlatch-bak-2");
    write_file(rc, "a\n");
    ASSERT_TRUE(shellrc::apply(rc, {"x"}, "1000"));
    // The list is sorted as text by names_in, so 0100 stands before 10 here; that order says
    // nothing about which backup is newer.
    EXPECT_EQ(
        backups_in(dir.path()),
        (std::vector<std::string>{".bashrc.brimlatch-bak-0100", ".bashrc.brimlatch-bak-10",
                                  ".bashrc.brimlatch-bak-1000", ".bashrc.brimlatch-bak-101", ".bashrc.brimlatch-bak-2",
                                  ".bashrc.brimlatch-bak-99", ".bashrc.brimlatch-bak-mine", ".zshrc.brimlatch-bak-1"}));
    EXPECT_EQ(read_file(dir / ".bashrc.brimlatch-bak-1000"), "a\n");
}
