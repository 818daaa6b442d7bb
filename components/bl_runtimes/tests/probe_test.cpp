/*
 * Checks how a shell's PATH, variables and language tools are discovered, first on fixed text and
 * then by starting real shells. The text tests give marker-framed output to parse_with and compare
 * the resulting Probe; small tables cover the version, folder and default-directory rules. The
 * ProbeRun tests build a Home, write start-up files into it, call probe::run and hand the result
 * to expect_found_everything. Home changes HOME for the whole process and puts it back when
 * destroyed, so the start-up files must be written while it lives and before the run.
 */
#include "bl_runtimes/probe.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "test_files.hpp"

using namespace bl_runtimes;
using bl_runtimes::testing::write_file;
namespace fs = std::filesystem;

TEST(ProbeParse, MarkersNoiseAndLines) {
    const std::string text =
        "Welcome to the machine\nPATH\t/noise/before\n"
        "@@BL-PROBE@@\n"
        "PATH\t/first\n"
        "PATH\t::/usr/local/bin::/usr/bin:\r\n"
        "VAR\tNVM_DIR\t/home/u/.nvm\n"
        "VAR\tXDG_CONFIG_HOME\t\n"
        "VAR\tCARGO_HOME\n"
        "VAR\tNVM_DIR\t/later\n"
        "BIN\tnode\t/usr/bin/node\t  v20.11.0  \r\n"
        "BIN\tdeno\t/usr/bin/deno\n"
        "BIN\tgo\t/old/go\tgo version go1.21.0\n"
        "BIN\tgo\t/new/go\tgo version go1.22.5\textra\tfields\n"
        "BIN\tonlyname\n"
        "lonely\n"
        "OTHER\tx\ty\n"
        "@@BL-PROBE-END@@\n"
        "BIN\tafter\t/after\t1.0\n";
    // Splitting "::/usr/local/bin::/usr/bin:" at ':' gives empty pieces at the front, middle and
    // end. They are dropped, as is the carriage return that ends the line, so two folders remain.
    auto p = probe::parse_with(text, ':');
    EXPECT_EQ(p.path, (std::vector<std::string>{"/usr/local/bin", "/usr/bin"}));
    // A repeated variable keeps its last value, so NVM_DIR is "/later". An empty value and a
    // missing value field both give an empty string, so being in the map does not mean that a
    // variable was set.
    EXPECT_EQ(p.vars,
              (std::map<std::string, std::string>{{"NVM_DIR", "/later"}, {"XDG_CONFIG_HOME", ""}, {"CARGO_HOME", ""}}));
    // Only node, deno and go count: "onlyname" has no path and "after" stands behind the end
    // marker. The count must come before the lookups below, because [] on a map adds a missing
    // key.
    ASSERT_EQ(p.bins.size(), 3u);
    EXPECT_EQ(p.bins["node"].path, "/usr/bin/node");
    EXPECT_EQ(p.bins["node"].version, "v20.11.0");
    EXPECT_EQ(p.bins["deno"].version, "");
    EXPECT_EQ(p.bins["go"].path, "/new/go");
    // The version is everything after the third tab, so further tabs stay in it. The second go
    // line replaces the first as a whole, path and version.
    EXPECT_EQ(p.bins["go"].version, "go version go1.22.5\textra\tfields");
}

TEST(ProbeParse, WithoutTheStartMarkerNothingIsFound) {
    auto p = probe::parse_with("PATH\t/usr/bin\nBIN\tnode\t/usr/bin/node\tv1.0\n", ':');
    EXPECT_TRUE(p.path.empty());
    EXPECT_TRUE(p.bins.empty());
    auto cut = probe::parse_with("@@BL-PROBE@@\nPATH\t/a;/b\n", ';');  // no end marker: read to the end
    // The separator comes from the caller: with ';' the single field "/a;/b" becomes two folders.
    EXPECT_EQ(cut.path, (std::vector<std::string>{"/a", "/b"}));
}

TEST(VersionIn, Table) {
    struct Case {
        const char* text;
        std::optional<std::string> version;
    };
    // The first number with a dot in it wins. In "x86_64 build 7 then 2.0." the numbers 86, 64 and
    // 7 are passed over for lack of a dot, and the full stop after 2.0 is left off. A suffix
    // joined to the number stays, as in 3.3.0p0.
    const Case cases[] = {
        {"Python 3.12.1", "3.12.1"},
        {"go version go1.22.5 linux/amd64", "1.22.5"},
        {"openjdk version \"21.0.2\" 2024-01-16", "21.0.2"},
        {"rustc 1.79.0 (129f3b996 2024-06-10)", "1.79.0"},
        {"v20.11.0", "20.11.0"},
        {"x86_64 build 7 then 2.0.", "2.0"},
        {"ruby 3.3.0p0 (2023-12-25 revision 5124f9ac75) [x86_64-linux]", "3.3.0p0"},
        {"version 12 of 1.2-", "1.2"},
        {"no digits here", std::nullopt},
        {"x86 only 42", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(probe::version_in(c.text), c.version) << c.text;
}

TEST(SameDir, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Paths are compared by their components: a trailing slash, a doubled slash and "." make no
    // difference. A ".." is not resolved, so "/home/u/../u/.nvm" differs from "/home/u/.nvm", and
    // a relative path never equals the absolute one with the same names.
    const Case cases[] = {
        {"/home/u/.nvm", "/home/u/.nvm/", true},
        {"/home//u/./.nvm", "/home/u/.nvm", true},
        {"/home/u/../u/.nvm", "/home/u/.nvm", false},
        {"/home/u", "/home/u/.nvm", false},
        {"home/u", "/home/u", false},
        {"/", "//", true},
    };
    for (const auto& c : cases) EXPECT_EQ(probe::same_dir(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(ProbeDir, SetValueOrTheFolderUnderHome) {
    probe::Probe p;
    p.home = "/home/u";
    p.vars = {{"NVM_DIR", "/opt/nvm"}, {"XDG_CONFIG_HOME", ""}};
    EXPECT_EQ(p.dir("NVM_DIR", ".nvm"), fs::path("/opt/nvm"));
    // An empty variable counts as unset, so the folder under home is used, just as for CARGO_HOME,
    // which is not in the map at all.
    EXPECT_EQ(p.dir("XDG_CONFIG_HOME", ".config"), fs::path("/home/u/.config"));
    EXPECT_EQ(p.dir("CARGO_HOME", ".cargo"), fs::path("/home/u/.cargo"));
}

namespace {

// A fake tool that answers only the argument the real one needs, the way the real one prints it.
void fake_tool(const fs::path& bin, const std::string& name, const std::string& arg, const std::string& body) {
    // Any other first argument gives exit code 2 and a complaint on stderr, so asking go for
    // "--version" instead of "version" would yield the wrong line and fail the comparison. The
    // name and argument are pasted into the script unescaped and must hold no quotes.
    write_file(bin / name,
               "#!/bin/sh\nif [ \"$1\" != '" + arg + "' ]; then echo \"" + name +
                   ": unknown option $1\" >&2; exit 2; fi\n" + body,
               true);
}

// A home folder, made this process's HOME for the shell to read, whose PATH holds only fake language tools and
// the one system tool the probe script uses.
struct Home {
    // Must stay declared before bin, whose initial value is built from it.
    support::TempDir dir;
    fs::path bin = dir / "bin";
    // Stays empty when HOME was not set, so the destructor can tell "unset" from "set to nothing".
    std::optional<std::string> saved_home;

    Home() {
        // The value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* h = std::getenv("HOME")) saved_home = h;
        setenv("HOME", dir.path().c_str(), 1);
        fake_tool(bin, "node", "--version", "echo v20.11.0\n");
        fake_tool(bin, "python3", "--version", "echo 'Python 3.12.1'\n");
        // Python 2 prints its version on stderr, so this fake checks that the probe reads that
        // stream as well.
        fake_tool(bin, "python", "--version", "echo 'Python 2.7.18' >&2\n");
        fake_tool(bin, "rustc", "--version", "echo 'rustc 1.79.0 (129f3b996 2024-06-10)'\n");
        fake_tool(bin, "go", "version", "echo 'go version go1.22.5 linux/amd64'\n");
        // Java takes a single dash and answers on stderr with more than one line; only the first
        // is expected back.
        fake_tool(bin, "java", "-version",
                  "echo 'openjdk version \"21.0.2\" 2024-01-16' >&2\n"
                  "echo 'OpenJDK Runtime Environment (build 21.0.2+13-58)' >&2\n");
        // The second line carries another dotted number, which must not end up in the version.
        fake_tool(bin, "deno", "--version",
                  "printf 'deno 1.40.2 (release, x86_64-unknown-linux-gnu)\\nv8 12.1.285.6\\n'\n");
        fake_tool(bin, "bun", "--version", "echo 1.0.25\n");
        fake_tool(bin, "php", "--version",
                  "echo 'PHP 8.3.2 (cli) (built: Jan 16 2024) ( NTS )'; echo 'Copyright (c) The PHP Group'\n");
        fake_tool(bin, "uv", "--version", "true\n");  // prints nothing
        fake_tool(bin, "mise", "--version", "echo '2024.1.0 linux-x64 (2024-01-01)'\n");
        fs::create_directories(dir / "tools");
        // Linking this one tool, rather than putting /usr/bin on PATH, keeps the machine's real
        // languages out of the results, whose number is checked exactly.
        fs::create_symlink("/usr/bin/head", dir / "tools" / "head");
    }
    ~Home() {
        if (saved_home) setenv("HOME", saved_home->c_str(), 1);
        else unsetenv("HOME");
    }

    fs::path home() const { return dir.path(); }

    // Start-up lines that put the fakes on PATH, export variables, fail, print noise and turn on `set -u`.
    std::string startup() const {
        // The empty PATH entries must vanish from the result. The mise function hides the
        // executable of the same name, yet the executable's path is expected. With `set -u` left
        // on, a probe script that expands an unset variable without a default would fail.
        return "echo 'Welcome back'\n"
               "export PATH=\"$HOME/bin::$HOME/tools:\"\n"
               "export NVM_DIR=\"$HOME/.nvm\"\n"
               "export XDG_CONFIG_HOME=\n"
               "alias ruby='echo ruby 3.3.0'\n"
               "rustup() { echo 'rustup 1.27.0'; }\n"
               // as mise's activate defines it, beside the executable it put on PATH
               "mise() { command \"$HOME/bin/mise\" \"$@\"; }\n"
               ". \"$HOME/missing-file\"\n"
               "false\n"
               "set -u\n";
    }
};

void expect_found_everything(const probe::Probe& p, const Home& h) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(p.path.empty());
    EXPECT_EQ(p.path, (std::vector<std::string>{(h.home() / "bin").string(), (h.home() / "tools").string()}));
    EXPECT_EQ(p.vars.at("NVM_DIR"), (h.home() / ".nvm").string());
    EXPECT_EQ(p.vars.at("XDG_CONFIG_HOME"), "");
    EXPECT_EQ(p.vars.at("CARGO_HOME"), "");
    // CARGO_HOME is not exported by the start-up lines and still appears, as an empty string. The
    // number therefore counts the variables asked for, not those set, and changes when the probe
    // asks for another.
    EXPECT_EQ(p.vars.size(), 17u);
    struct Case {
        const char* name;
        const char* line;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"node", "v20.11.0", "20.11.0"},
        {"python3", "Python 3.12.1", "3.12.1"},
        {"python", "Python 2.7.18", "2.7.18"},
        {"rustc", "rustc 1.79.0 (129f3b996 2024-06-10)", "1.79.0"},
        {"go", "go version go1.22.5 linux/amd64", "1.22.5"},
        {"java", "openjdk version \"21.0.2\" 2024-01-16", "21.0.2"},
        {"deno", "deno 1.40.2 (release, x86_64-unknown-linux-gnu)", "1.40.2"},
        {"bun", "1.0.25", "1.0.25"},
        {"php", "PHP 8.3.2 (cli) (built: Jan 16 2024) ( NTS )", "8.3.2"},
        {"uv", "", std::nullopt},
        {"mise", "2024.1.0 linux-x64 (2024-01-01)", "2024.1.0"},
    };
    for (const auto& c : cases) {
        // Checked first because at() throws on a missing key.
        ASSERT_TRUE(p.bins.contains(c.name)) << c.name;
        const auto& f = p.bins.at(c.name);
        EXPECT_EQ(f.path, (h.bin / c.name).string()) << c.name;
        EXPECT_EQ(f.version, c.line) << c.name;
        // The probe keeps the tool's whole line, and version_in picks the number out afterwards.
        // For uv the line is empty, so there is no version although the tool itself was found.
        EXPECT_EQ(probe::version_in(f.version), c.version) << c.name;
    }
    // An alias and a function are not executables.
    EXPECT_FALSE(p.bins.contains("ruby"));
    EXPECT_FALSE(p.bins.contains("rustup"));
    // The table and the result must match one to one, so a further tool that the probe finds in
    // Home needs a row here.
    EXPECT_EQ(p.bins.size(), std::size(cases));
}

}  // namespace

TEST(ProbeRun, BashLoginShellWithNoisyFailingStartupFiles) {
    Home h;
    write_file(h.home() / ".bash_profile", h.startup());
    // With no shell named, or with fish, the probe falls back to bash, so all three rounds expect
    // the same result.
    for (std::optional<std::string> shell : {std::optional<std::string>{}, std::optional<std::string>{"/usr/bin/fish"},
                                             std::optional<std::string>{"/bin/bash"}}) {
        auto p = probe::run(h.home(), shell);
        EXPECT_EQ(p.shell, "bash");
        EXPECT_EQ(p.home, h.home());
        expect_found_everything(p, h);
    }
}

TEST(ProbeRun, TheShellStartsInTheHomeFolder) {
    Home h;
    // A start-up file may switch versions by folder: it must see the folder a new terminal starts in.
    write_file(h.home() / ".bash_profile", h.startup() + "export XDG_STATE_HOME=\"$PWD\"\n");
    // If the tests themselves ran in the home folder, the check below would pass without the probe
    // changing folder.
    ASSERT_NE(fs::current_path(), h.home());
    auto p = probe::run(h.home(), "/bin/bash");
    // XDG_STATE_HOME only carries $PWD out of the shell; it serves because it is among the
    // variables the probe reports.
    EXPECT_EQ(p.vars.at("XDG_STATE_HOME"), h.home().string());
}

TEST(ProbeRun, ZshReadsItsOwnStartupFiles) {
    Home h;
    write_file(h.home() / ".zshrc", h.startup() + "setopt nounset\n");
    auto p = probe::run(h.home(), "/usr/bin/zsh");
    EXPECT_EQ(p.shell, "zsh");
    expect_found_everything(p, h);
}

TEST(ProbeRun, AShellThatFailsOrDoesNotStartFindsNothing) {
    Home h;
    // The shell exits while reading its start-up file, before the probe script can print anything.
    // The shell's name and the home folder are still filled in.
    write_file(h.home() / ".bash_profile", h.startup() + "exit 3\n");
    auto failed = probe::run(h.home(), "/bin/bash");
    EXPECT_EQ(failed.shell, "bash");
    EXPECT_EQ(failed.home, h.home());
    EXPECT_TRUE(failed.path.empty());
    EXPECT_TRUE(failed.vars.empty());
    EXPECT_TRUE(failed.bins.empty());
    EXPECT_FALSE(failed.timed_out) << "a shell that failed did not time out";

    // The shell's name comes from the last part of the path, even though nothing exists there to
    // start.
    auto missing = probe::run(h.home(), (h.home() / "no" / "zsh").string());
    EXPECT_EQ(missing.shell, "zsh");
    EXPECT_TRUE(missing.path.empty());
}

TEST(ProbeRun, ABackgroundProcessHoldingTheOutputIsCutOffAndTheScriptStands) {
    Home h;
    // The background sleep inherits the shell's output and keeps it open for a minute, so waiting
    // for end of file would hold up a probe whose script has long finished.
    write_file(h.home() / ".bash_profile", h.startup() + "/bin/sleep 60 &\necho $! > \"$HOME/bg.pid\"\n");
    auto p = probe::run(h.home(), "/bin/bash");
    expect_found_everything(p, h);
    std::ifstream in(h.home() / "bg.pid");
    pid_t bg = 0;
    in >> bg;
    // Process id 0 would make kill signal this test's own process group.
    ASSERT_GT(bg, 0);
    ::kill(bg, SIGKILL);
}

TEST(ProbeRun, AStartupFileThatHangsIsKilledAndFindsNothing) {
    Home h;
    // The sleep runs in the foreground, so the probe script after it never gets its turn. Unlike a
    // shell that exits with an error, this must be reported as a time-out.
    write_file(h.home() / ".bash_profile", h.startup() + "/bin/sleep 60\n");
    auto p = probe::run(h.home(), "/bin/bash");
    EXPECT_TRUE(p.path.empty());
    EXPECT_TRUE(p.bins.empty());
    EXPECT_TRUE(p.timed_out);
}

// A new terminal reads ~/.bashrc, where Fix PATH adds its block; a login bash reads only its login file.
TEST(ProbeRun, ReadsBashrcAsANewTerminalDoesWhenTheLoginFileSkipsIt) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> login;  // file name under home -> text
        std::optional<std::string> skipping;       // the login file named as not reading ~/.bashrc
    };
    const std::string sources = "[ -f ~/.bashrc ] && . ~/.bashrc\n";
    // Bash reads only the first of .bash_profile, .bash_login and .profile. In the first row
    // .profile does source .bashrc but is never reached, and the mention in a comment does not
    // count. With no login file at all, .profile is the one named.
    const Case cases[] = {
        {"bash_profile without it",
         {{".bash_profile", "export EDITOR=vi\n# . ~/.bashrc is left out\n"}, {".profile", sources}},
         ".bash_profile"},
        {"bash_profile sourcing it", {{".bash_profile", "export EDITOR=vi\n" + sources}}, std::nullopt},
        {"bash_login without it", {{".bash_login", "umask 022\n"}}, ".bash_login"},
        {"profile sourcing it",
         {{".profile", "if [ -n \"$BASH_VERSION\" ]; then\n  . \"$HOME/.bashrc\"\nfi\n"}},
         std::nullopt},
        {"no login file", {}, ".profile"},
    };
    for (const auto& c : cases) {
        Home h;
        for (const auto& [name, text] : c.login) write_file(h.home() / name, text);
        // Counts its reads: a login file that sources it must not have it read a second time.
        write_file(h.home() / ".bashrc", h.startup() + "echo read >> \"$HOME/reads\"\n");
        auto p = probe::run(h.home(), "/bin/bash");
        if (c.skipping) EXPECT_EQ(p.login_skips_rc, h.home() / *c.skipping) << c.name;
        else EXPECT_EQ(p.login_skips_rc, std::nullopt) << c.name;
        expect_found_everything(p, h);
        // A second read would leave "read\nread\n".
        EXPECT_EQ(bl_runtimes::testing::read_file(h.home() / "reads"), "read\n") << c.name;
    }
    Home zsh;
    write_file(zsh.home() / ".zshrc", zsh.startup());
    EXPECT_EQ(probe::run(zsh.home(), "/usr/bin/zsh").login_skips_rc, std::nullopt);
}

TEST(ProbeRun, AStartupSlowerThanTheLimitIsSaidToHaveTimedOut) {
    Home h;
    // Without .bash_profile a login bash reads .profile, which here sources .bashrc as Debian's does.
    write_file(h.home() / ".profile", ". \"$HOME/.bashrc\"\n");
    // Three seconds lies between the two limits below, 1.5 and 10 seconds, so the same start-up
    // file times out once and succeeds once.
    write_file(h.home() / ".bashrc", h.startup() + "/bin/sleep 3\n");
    auto slow = probe::run(h.home(), "/bin/bash", std::chrono::milliseconds(1500));
    EXPECT_TRUE(slow.timed_out);
    EXPECT_TRUE(slow.bins.empty());
    auto patient = probe::run(h.home(), "/bin/bash", std::chrono::seconds(10));
    EXPECT_FALSE(patient.timed_out);
    expect_found_everything(patient, h);
}
