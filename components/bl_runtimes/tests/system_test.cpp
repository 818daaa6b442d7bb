#include "bl_runtimes/system.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <iostream>

#include "bl_runtimes/lang.hpp"
#include "bl_runtimes/nvm.hpp"
#include "fake_home.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ends each toolchain folder set_up writes. System's ids for toolchains carry it too, so a test
// that passes one back must append it: "stable" becomes "stable-x86_64-unknown-linux-gnu".
constexpr const char* triple = "-x86_64-unknown-linux-gnu";

// A home with the stand-ins of the four managers, each found in its usual place under home, and what they keep.
struct Managers {
    // Tests fill this struct with designated initializers, which C++ accepts only in declaration
    // order, so moving a field stops the tables below from compiling.
    std::vector<std::string> node{};  // nvm's versions (v20.11.1)
    std::string node_default{};       // nvm's default alias, empty for none
    std::vector<std::string> rust{};  // rustup's toolchains by short name
    // A short name like those in rust, since set_up appends the triple. It is written only when
    // rust is not empty.
    std::string rust_default{};
    std::vector<std::string> python{};  // uv's CPython builds (3.12.4)
    // Has no effect while python is empty, and should name one of its builds, or the link made for
    // it points at nothing.
    std::string python_default{};
    // Switches on the two maps below: without it, set_up ignores them.
    bool mise = false;
    std::map<std::string, std::vector<std::string>> mise_installs{};  // language to versions
    // Language to version, written as given, so a shortened version such as "20.11" can stand as
    // the default.
    std::map<std::string, std::string> mise_defaults{};
};

// Writes each manager's files where it keeps them under home, and skips a manager whose fields are
// empty. Nothing is checked for consistency, which lets a test describe a default that is not
// installed. Call it once for a home: creating the Python link a second time would throw.
void set_up(const FakeHome& h, const Managers& m) {
    const auto& home = h.home();
    // A default alone is enough to bring nvm in. That is how a test gets an nvm that is present
    // with no version installed.
    if (!m.node.empty() || !m.node_default.empty()) {
        h.install("nvm.sh", home / ".nvm/nvm.sh");
        for (const auto& v : m.node) write_file(home / ".nvm/versions/node" / v / "bin/node", "node");
        // The alias may be a full version or just a line: "20" stays "20" in the file, and
        // resolving it to v20.11.1 is left to the code under test.
        if (!m.node_default.empty()) write_file(home / ".nvm/alias/default", m.node_default + "\n");
    }
    if (!m.rust.empty()) {
        h.install("rustup", home / ".cargo/bin/rustup");
        // For "stable" this makes .rustup/toolchains/stable-x86_64-unknown-linux-gnu/bin/rustc.
        for (const auto& t : m.rust) write_file(home / ".rustup/toolchains" / (t + triple) / "bin/rustc", "rustc");
        // Without a default no settings file is written at all, rather than one with an empty
        // entry.
        if (!m.rust_default.empty())
            write_file(home / ".rustup/settings.toml", "default_toolchain = \"" + m.rust_default + triple + "\"\n");
    }
    if (!m.python.empty()) {
        h.install("uv", home / ".local/bin/uv");
        for (const auto& v : m.python)
            write_file(home / ".local/share/uv/python" / ("cpython-" + v + "-linux-x86_64-gnu") / "bin/python3", "py");
        // uv's default is not a setting here but a link: .local/bin/python3 points into the
        // build's own folder, so the default is known from the link's target.
        if (!m.python_default.empty())
            fs::create_symlink(home / ".local/share/uv/python" / ("cpython-" + m.python_default + "-linux-x86_64-gnu") /
                                   "bin/python3",
                               home / ".local/bin/python3");
    }
    if (m.mise) {
        h.install("mise", home / ".local/bin/mise");
        // The executable gets the language's name, so go 1.22.5 becomes installs/go/1.22.5/bin/go.
        for (const auto& [lang, versions] : m.mise_installs)
            for (const auto& v : versions)
                write_file(home / ".local/share/mise/installs" / lang / v / "bin" / lang, "x");
        // The config file is written even with no defaults, and then holds just the table's
        // header.
        std::string config = "[tools]\n";
        for (const auto& [lang, v] : m.mise_defaults) config += lang + " = \"" + v + "\"\n";
        write_file(home / ".config/mise/config.toml", config);
    }
}

// Fills the home, then probes it. The bins are what the shell is said to find, by executable name,
// each with its path and version line; path holds the folders on PATH. Both are empty unless
// given, which stands for a shell that finds nothing.
System system_of(const FakeHome& h, const Managers& m, std::map<std::string, probe::Found> bins = {},
                 std::vector<std::string> path = {}) {
    set_up(h, m);
    return System::from_probe(h.probe({}, std::move(bins), std::move(path)));
}

// Returns a reference into the list it was given, so keep that list in a variable. Passing the
// result of runtimes() directly would leave the reference dangling at the end of the statement.
const Runtime& runtime(const std::vector<Runtime>& all, std::string_view id) {
    auto it = std::ranges::find(all, id, &Runtime::id);
    EXPECT_NE(it, all.end()) << id;
    return *it;
}

// A command as a short text: the manager's own words and the version, whichever program runs them.
std::string words(const run::Cmd& cmd) {
    // nvm is a shell function, so its commands are bash scripts that first load it and then, after
    // "&& ", call it. The text after that point is kept and the last argument, the version, is
    // added: the result reads nvm install "$1" v20.11.1, where "$1" shows that the version is
    // passed as an argument and not pasted into the script.
    if (cmd.program == "bash") {
        auto script = cmd.args.at(1);
        return script.substr(script.find("&& ") + 3) + " " + cmd.args.back();
    }
    // The program is left out because its path lies in the temporary home and differs from run to
    // run.
    std::string out;
    for (const auto& a : cmd.args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// The kind is used as an index, so this list must keep the order of the enum behind Error::kind. A
// kind added there needs its name at the same position here.
std::string what(const Error& e) {
    const char* kinds[] = {"Invalid", "Unsupported", "Cancelled", "Failed", "Internal"};
    return std::string(kinds[static_cast<int>(e.kind)]) + ": " + e.message();
}

// The environment of this process for one test, put back afterwards.
class EnvVars {
public:
    // Sets the variable, or removes it when value is null. An empty string is a value of its own,
    // and the tests below tell the two apart.
    void set(const char* name, const char* value) {
        // Only the first change of a name saves the old value. A second one would otherwise save
        // what the test itself had set, and the destructor would put that back.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Runs at the end of the scope, also when an ASSERT leaves the test early, so one case's
    // environment does not reach the next.
    ~EnvVars() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    // Holds nullopt for a variable that did not exist before, so that it is removed again instead
    // of being left behind empty.
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

// The managers of a single language come first and mise follows with one entry for each language
// it serves. Node, Python and Rust therefore appear twice, and the order matters where nothing
// found on PATH decides between two managers.
TEST(SystemFromProbe, ManagersInTheirOrder) {
    FakeHome h;
    auto s = system_of(h, {.node = {"v20.11.1"}, .rust = {"stable"}, .python = {"3.12.4"}, .mise = true});
    std::vector<std::string> order;
    for (const auto& m : s.managers()) order.push_back(std::string(m->id()) + ":" + std::string(m->lang()));
    EXPECT_EQ(order,
              (std::vector<std::string>{"nvm:node", "rustup:rust", "uv:python", "mise:node", "mise:python", "mise:rust",
                                        "mise:go", "mise:java", "mise:ruby", "mise:deno", "mise:bun", "mise:php"}));
    EXPECT_TRUE(s.has_mise());
    FakeHome bare;
    auto none = System::from_probe(bare.probe());
    EXPECT_TRUE(none.managers().empty());
    EXPECT_FALSE(none.has_mise());
}

// Both nvm and mise can serve Node here, and both uv and mise Python, so the choice rests on the
// path of the executable the shell finds.
TEST(SystemPick, TheManagerThatOwnsWhatTheShellRuns) {
    FakeHome h;
    set_up(h, {.node = {"v20.11.1"},
               .python = {"3.12.4"},
               .mise = true,
               .mise_installs = {{"node", {"22.1.0"}}, {"python", {"3.13.0"}}}});
    const auto mise = h.home() / ".local/share/mise";
    struct Case {
        std::string lang;
        std::map<std::string, probe::Found> bins;
        std::optional<std::string> manager;
    };
    // A path in mise's installs or shims picks mise. A system path, or nothing found, falls back
    // to the manager that comes first for the language: nvm for Node, uv for Python. In the second
    // Python case python belongs to mise but python3 is the system's, and python3 is looked at
    // first, so the answer is uv. A language that no manager serves gives none.
    const Case cases[] = {
        {"node", {{"node", {(mise / "installs/node/22.1.0/bin/node").string(), "v22.1.0"}}}, "mise"},
        {"node", {{"node", {(mise / "shims/node").string(), "v22.1.0"}}}, "mise"},
        {"node", {{"node", {(h.home() / ".nvm/versions/node/v20.11.1/bin/node").string(), "v20.11.1"}}}, "nvm"},
        {"node", {{"node", {"/usr/bin/node", "v18.19.0"}}}, "nvm"},
        {"node", {}, "nvm"},
        {"python", {{"python3", {(mise / "installs/python/3.13.0/bin/python3").string(), "Python 3.13.0"}}}, "mise"},
        {"python",
         {{"python", {(mise / "installs/python/3.13.0/bin/python").string(), "Python 3.13.0"}},
          {"python3", {"/usr/bin/python3", "Python 3.11.2"}}},
         "uv"},
        {"go", {}, "mise"},
        {"cobol", {}, std::nullopt},
    };
    // The home stays the same for all cases and only the executables found change, so a different
    // answer can come from nothing else.
    for (const auto& c : cases) {
        auto s = System::from_probe(h.probe({}, c.bins));
        const Manager* m = s.pick(c.lang);
        EXPECT_EQ(m ? std::optional<std::string>(m->id()) : std::nullopt, c.manager)
            << c.lang << " " << (c.bins.empty() ? "nothing found" : c.bins.begin()->second.path);
    }
    auto s = System::from_probe(
        h.probe({}, {{"python", {"/usr/bin/python", ""}}, {"python3", {"/usr/bin/python3", ""}}}));
    EXPECT_EQ(s.found("python")->path, "/usr/bin/python3") << "python3 before python";
    EXPECT_EQ(s.found("cobol"), std::nullopt);
}

// Covers two separate questions: whether a language can be offered as new, and which manager would
// have to be installed first.
TEST(SystemRuntimes, AddableAndInstallManager) {
    struct Case {
        std::string name;
        Managers managers;
        std::map<std::string, probe::Found> bins;
        std::string lang;
        std::optional<std::string> manager;
        bool addable;
        std::optional<std::string> install_manager;
    };
    // A language is addable when nothing of it is there and mise serves it or could be installed
    // to serve it. An executable on PATH or an installed version rules it out, and so does nvm,
    // even with no Node installed. The manager to install is named only where the language has
    // none yet, so go found at /usr/bin/go is not addable but still names mise.
    const Case cases[] = {
        {"nothing at all", {}, {}, "go", std::nullopt, true, "mise"},
        {"on PATH without a manager",
         {},
         {{"go", {"/usr/bin/go", "go version go1.19.8 linux/amd64"}}},
         "go",
         std::nullopt,
         false,
         "mise"},
        {"mise with none of the language",
         {.mise = true, .mise_installs = {{"node", {"22.1.0"}}}},
         {},
         "go",
         "mise",
         true,
         std::nullopt},
        {"mise with a version of it",
         {.mise = true, .mise_installs = {{"go", {"1.22.5"}}}},
         {},
         "go",
         "mise",
         false,
         std::nullopt},
        {"nvm with nothing found", {.node = {"v20.11.1"}}, {}, "node", "nvm", false, std::nullopt},
        {"nvm with nothing installed", {.node_default = "20"}, {}, "node", "nvm", false, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeHome h;
        auto all = system_of(h, c.managers, c.bins).runtimes();
        ASSERT_EQ(all.size(), LANGS.size());
        // There is one record for each language in LANGS, in that order, also for languages of
        // which nothing was found.
        for (std::size_t i = 0; i < LANGS.size(); ++i) EXPECT_EQ(all[i].id, LANGS[i].id) << c.name;
        const auto& r = runtime(all, c.lang);
        EXPECT_EQ(r.manager, c.manager) << c.name;
        EXPECT_EQ(r.addable, c.addable) << c.name;
        EXPECT_EQ(r.install_manager, c.install_manager) << c.name;
        // The active version depends on what the shell finds, not on a manager: the system's go
        // counts although nothing manages it.
        EXPECT_EQ(r.active.has_value(), !c.bins.empty()) << c.name;
    }
}

TEST(SystemRuntimes, TheRecordOfAManagedLanguage) {
    FakeHome h;
    auto node = h.home() / ".nvm/versions/node/v20.11.1/bin/node";
    // The older version is listed first and the default is only "20", so the checks below show
    // that the record sorts newest first and resolves the alias to the installed v20.11.1.
    auto all = system_of(h, {.node = {"v18.20.0", "v20.11.1"}, .node_default = "20"},
                         {{"node", {node.string(), "v20.11.1"}}},
                         {(h.home() / ".nvm/versions/node/v20.11.1/bin").string()})
                   .runtimes();
    const auto& r = runtime(all, "node");
    EXPECT_EQ(r.name, "Node.js");
    EXPECT_EQ(r.manager, "nvm");
    EXPECT_EQ(r.manager_version, std::nullopt) << "the stand-in's folder has no package.json";
    EXPECT_EQ(r.default_id, "v20.11.1");
    EXPECT_EQ(ids(r.installed), (std::vector<std::string>{"v20.11.1", "v18.20.0"}));
    EXPECT_TRUE(r.installed[0].is_default);
    EXPECT_FALSE(r.installed[1].is_default);
    ASSERT_TRUE(r.active);
    // The active version has lost its "v", while the ids above keep it because nvm's own commands
    // use that form.
    EXPECT_EQ(r.active->version, "20.11.1");
    EXPECT_EQ(r.active->path, node.string());
    EXPECT_TRUE(r.active->managed);
    EXPECT_EQ(r.issue, std::nullopt);
    EXPECT_FALSE(r.free_input);
    EXPECT_EQ(r.project_file, ".nvmrc");

    // Without a manager the fields that come from one are absent rather than empty strings, and
    // the record itself is still there.
    const auto& go = runtime(all, "go");
    EXPECT_EQ(go.manager, std::nullopt);
    EXPECT_EQ(go.default_id, std::nullopt);
    EXPECT_EQ(go.project_file, std::nullopt);
    EXPECT_TRUE(go.installed.empty());
}

// An issue says that the shell does not run the default version. It is "other" when a different
// version of the same manager runs, "shadowed" when the manager's folder is on PATH yet its
// version is not the one found, and "not_loaded" when that folder is missing from PATH. Only the
// last two have start-up lines as their fix, since those lines would not change which default is
// chosen.
TEST(SystemRuntimes, IssueKinds) {
    struct Case {
        std::string name;
        Managers managers;
        std::string lang;
        std::string found;    // the executable under home, or an absolute path; empty for none
        std::string version;  // its version line
        bool on_path;         // the manager's folder is on PATH
        std::optional<std::string> kind;
        std::string expected;
        bool with_fix;
    };
    const std::string nvm_bin = ".nvm/versions/node/v20.11.1/bin";
    // The cases without an issue mark the limits. 20.11.1 satisfies a default of 20.11, a version
    // line without a number cannot be compared, rustup may run any channel, and a default that is
    // unset or not installed gives nothing to expect.
    const Case cases[] = {
        {"a managed version on the default's line",
         {.mise = true, .mise_installs = {{"node", {"20.11", "20.11.1"}}}, .mise_defaults = {{"node", "20.11"}}},
         "node",
         ".local/share/mise/installs/node/20.11.1/bin/node",
         "v20.11.1",
         true,
         std::nullopt,
         "",
         false},
        {"a managed version other than the default",
         {.mise = true, .mise_installs = {{"node", {"18.19.0", "20.11.1"}}}, .mise_defaults = {{"node", "20.11.1"}}},
         "node",
         ".local/share/mise/installs/node/18.19.0/bin/node",
         "v18.19.0",
         true,
         "other",
         "20.11.1",
         false},
        {"a managed version without a number",
         {.mise = true, .mise_installs = {{"node", {"20.11.1"}}}, .mise_defaults = {{"node", "20.11.1"}}},
         "node",
         ".local/share/mise/installs/node/20.11.1/bin/node",
         "node (custom build)",
         true,
         std::nullopt,
         "",
         false},
        {"a manager that takes any channel",
         {.rust = {"stable", "1.75.0"}, .rust_default = "stable"},
         "rust",
         ".rustup/toolchains/1.75.0-x86_64-unknown-linux-gnu/bin/rustc",
         "rustc 1.75.0 (82e1608df 2023-12-21)",
         true,
         std::nullopt,
         "",
         false},
        {"nothing found though the manager is loaded",
         {.node = {"v20.11.1"}, .node_default = "v20.11.1"},
         "node",
         "",
         "",
         true,
         "shadowed",
         "20.11.1",
         true},
        {"nothing found and the manager not loaded",
         {.node = {"v20.11.1"}, .node_default = "v20.11.1"},
         "node",
         "",
         "",
         false,
         "not_loaded",
         "20.11.1",
         true},
        {"another executable ahead of a loaded manager",
         {.node = {"v20.11.1"}, .node_default = "v20.11.1"},
         "node",
         "/usr/bin/node",
         "v18.19.0",
         true,
         "shadowed",
         "20.11.1",
         true},
        {"no default", {.node = {"v20.11.1"}}, "node", "", "", false, std::nullopt, "", false},
        {"a default that is not installed",
         {.node = {"v20.11.1"}, .node_default = "18"},
         "node",
         "",
         "",
         false,
         std::nullopt,
         "",
         false},
    };
    for (const auto& c : cases) {
        FakeHome h;
        set_up(h, c.managers);
        std::map<std::string, probe::Found> bins;
        // Rust is looked up by its compiler's name; the other language used in this table has an
        // executable of its own name.
        const std::string exe = c.lang == "rust" ? "rustc" : c.lang;
        if (!c.found.empty())
            bins[exe] = {c.found.starts_with("/") ? c.found : (h.home() / c.found).string(), c.version};
        std::vector<std::string> path;
        // The folders of all three managers go on PATH whichever of them the case sets up, so one
        // flag serves the whole table.
        if (c.on_path) {
            path = {(h.home() / nvm_bin).string(), (h.home() / ".cargo/bin").string(),
                    (h.home() / ".local/share/mise/shims").string()};
            // The cases for mise and rustup have no such folder from set_up. It is made here
            // without an nvm.sh beside it, and before the System is built.
            fs::create_directories(h.home() / nvm_bin);
        }
        auto s = System::from_probe(h.probe({}, bins, path));
        const auto all = s.runtimes();
        const auto& r = runtime(all, c.lang);
        // Has to be an ASSERT: the lines below read both optionals, which is valid only once they
        // are known to agree.
        ASSERT_EQ(r.issue.has_value(), c.kind.has_value()) << c.name;
        if (!r.issue) continue;
        EXPECT_EQ(r.issue->kind, *c.kind) << c.name;
        EXPECT_EQ(r.issue->expected, c.expected) << c.name;
        // The fix must be the picked manager's own start-up lines, word for word, or nothing at
        // all.
        EXPECT_EQ(r.issue->fix, c.with_fix ? s.pick(c.lang)->init_lines() : std::vector<std::string>{}) << c.name;
        // The comparison above would also hold if the manager had no lines to give, so this makes
        // sure that an expected fix has content.
        EXPECT_FALSE(r.issue->fix.empty() && c.with_fix) << c.name;
    }
}

// Every refusal comes before a command is built, let alone run.
TEST(SystemCommand, RefusalsAndWhatReachesTheManager) {
    FakeHome h;
    auto s = system_of(h, {.node = {"v20.11.1", "v18.20.0"}, .node_default = "v20.11.1"});
    struct Case {
        std::string lang;
        Action action;
        std::string version;
        std::string expect;
    };
    // The first six are refused and the last three give a command. Uninstalling needs an installed
    // version other than the default, while installing v20.11.1 again is allowed. A version with a
    // space or a semicolon is turned down for its form. An alias such as lts/iron is accepted as a
    // default although it is not the name of an installed version.
    const Case cases[] = {
        {"node", Action::Uninstall, "v20.11.1", "Invalid: this is the default version; choose another default first"},
        {"node", Action::Uninstall, "v19.0.0", "Invalid: v19.0.0 is not installed"},
        {"node", Action::Install, "1 2", "Invalid: \"1 2\" is not a version"},
        {"node", Action::Install, "20;rm -rf ~", "Invalid: \"20;rm -rf ~\" is not a version"},
        {"go", Action::Install, "1.22.5", "Unsupported: no supported version manager for go on this computer"},
        {"cobol", Action::Install, "1", "Unsupported: no supported version manager for cobol on this computer"},
        {"node", Action::Install, "v20.11.1", "nvm install \"$1\" v20.11.1"},
        {"node", Action::Uninstall, "v18.20.0", "nvm uninstall \"$1\" v18.20.0"},
        {"node", Action::SetDefault, "lts/iron", "nvm alias default \"$1\" lts/iron"},
    };
    for (const auto& c : cases) {
        auto cmd = s.command(c.lang, c.action, c.version);
        EXPECT_EQ(cmd ? words(*cmd) : what(cmd.error()), c.expect) << c.lang << " " << c.version;
    }
    EXPECT_TRUE(h.calls().empty());

    // Installing the manager takes no version, so a text that would be refused for any other
    // action here goes through unread.
    auto installer = s.command("go", Action::InstallManager, "ignored; not a version");
    ASSERT_TRUE(installer) << installer.error().message();
    EXPECT_EQ(installer->program, "bash");
    EXPECT_EQ(installer->args.at(3), (h.home() / ".local/bin").string());
    // A second home where mise is present. The request is refused although that home has no
    // version of go, because the question is whether mise is there, not the language.
    FakeHome with_mise;
    auto mise = system_of(with_mise, {.mise = true});
    auto again = mise.command("go", Action::InstallManager, "");
    EXPECT_EQ(again ? words(*again) : what(again.error()), "Invalid: mise is already installed");
}

// An upgrade is a list of commands to run in order: install the new version, then make it the
// default if the old one was. The old version is not removed by any of them.
TEST(SystemUpgrade, CommandsPerManager) {
    FakeHome h;
    auto s = system_of(h, {.node = {"v20.11.1", "v18.20.0"},
                           .node_default = "v20.11.1",
                           .rust = {"stable", "nightly"},
                           .rust_default = "stable",
                           .python = {"3.12.4", "3.11.9"},
                           .python_default = "3.12.4",
                           .mise = true,
                           .mise_installs = {{"go", {"1.22.5", "1.21.0"}}},
                           .mise_defaults = {{"go", "1.22.5"}}});
    const std::string stable = std::string("stable") + triple;
    struct Case {
        std::string lang;
        std::string from;
        std::string to;
        std::vector<std::string> expect;
    };
    // The same change takes a different form for each manager. nvm and rustup need a second
    // command to move the default, while uv does it with --default and mise with use --global in a
    // single one. Equal from and to means an update in place, which fits a channel such as stable
    // but not a numbered version, so nvm and mise refuse it. The old version must be installed,
    // and the new one must have the form of a version.
    const Case cases[] = {
        {"node", "v20.11.1", "v20.12.0", {"nvm install \"$1\" v20.12.0", "nvm alias default \"$1\" v20.12.0"}},
        {"node", "v18.20.0", "v18.20.4", {"nvm install \"$1\" v18.20.4"}},
        {"node", "v20.11.1", "v20.11.1", {"Unsupported: nvm cannot update v20.11.1 in place"}},
        {"node", "v19.0.0", "v19.1.0", {"Invalid: v19.0.0 is not installed"}},
        {"node", "v20.11.1", "v20..1", {"Invalid: \"v20..1\" is not a version"}},
        {"rust", stable, stable, {"update --no-self-update " + stable}},
        {"rust", stable, "beta", {"toolchain install beta", "default beta"}},
        {"rust", std::string("nightly") + triple, "beta", {"toolchain install beta"}},
        {"python", "cpython-3.12.4-linux-x86_64-gnu", "3.12.5", {"python install --default 3.12.5"}},
        {"python", "cpython-3.11.9-linux-x86_64-gnu", "3.11.10", {"python install 3.11.10"}},
        {"go", "1.22.5", "1.22.6", {"use --global go@1.22.6"}},
        {"go", "1.21.0", "1.21.13", {"install go@1.21.13"}},
        {"go", "1.22.5", "1.22.5", {"Unsupported: mise cannot update 1.22.5 in place"}},
        {"java", "21", "22", {"Invalid: 21 is not installed"}},
        {"php", "8.3", "8.4", {"Invalid: 8.3 is not installed"}},
    };
    for (const auto& c : cases) {
        auto cmds = s.upgrade_commands(c.lang, c.from, c.to);
        // A refusal becomes a list of one text, so both outcomes are compared in the same way.
        std::vector<std::string> got;
        if (!cmds) got.push_back(what(cmds.error()));
        else
            for (const auto& cmd : *cmds) got.push_back(words(cmd));
        EXPECT_EQ(got, c.expect) << c.lang << " " << c.from << " -> " << c.to;
    }
    EXPECT_TRUE(h.calls().empty());
}

TEST(SystemUpdates, TheNewestOfALineForTheNewestInstalledOfIt) {
    FakeHome h;
    auto s = system_of(
        h, {.node = {"v20.11.1", "v20.9.0", "v18.20.0", "v16.20.2"}, .node_default = "v20.11.1", .rust = {"stable"}});
    // Builds an entry as a listing would give it: the id keeps a leading "v" and the version drops
    // it, so "v20.13.0" has version "20.13.0".
    auto a = [](std::string id, std::optional<std::string> tag = std::nullopt) {
        Available out;
        out.id = id;
        out.version = id[0] == 'v' ? id.substr(1) : id;
        out.tag = std::move(tag);
        return out;
    };
    const std::vector<Available> available = {
        a("v22.1.0", "latest"), a("v20.14.0", "pre-release"),   a("v20.13.0"), a("v20.12.0"),
        a("v20.10.0"),          a("v18.20.4", "LTS: Hydrogen"), a("18.20.4"),  a("v18.20.0"),
        a("v16.20.1"),
    };
    // v20.9.0 is installed too but is not offered an update, because v20.11.1 is newer on the same
    // line.
    auto updates = s.updates("node", available);
    std::vector<std::string> got;
    for (const auto& u : updates) got.push_back(u.from + " " + u.from_version + " -> " + u.to + " " + u.to_version);
    EXPECT_EQ(
        got, (std::vector<std::string>{"v20.11.1 20.11.1 -> v20.13.0 20.13.0", "v18.20.0 18.20.0 -> 18.20.4 18.20.4"}));
    EXPECT_TRUE(s.updates("rust", {a("stable")}).empty()) << "no release lines";
    EXPECT_TRUE(s.updates("go", available).empty()) << "no manager";
}

TEST(SystemAvailable, InstalledAndLinesFilledIn) {
    FakeHome h;
    auto s = system_of(h, {.node = {"v20.11.1"}, .python = {"3.12.4"}});
    // Listed oldest first, as the expected rows are not, so the order has to be turned round. The
    // newest version has no tag of its own and comes out as "latest".
    h.answer("nvm-ls-remote", "       v18.20.4   (LTS: Hydrogen)\n->     v20.11.1   (LTS: Iron)\n       v22.1.0\n");
    h.answer("uv-python-list", R"([{"implementation":"cpython","variant":"default","version":"3.13.0"},)"
                               R"({"implementation":"cpython","variant":"default","version":"3.12.4"}])");
    run::SystemRunner runner(30s);
    struct Row {
        std::string id;
        std::optional<std::string> tag;
        std::string line;
        bool installed;
    };
    auto rows = [](const std::vector<Available>& list) {
        std::vector<std::string> out;
        for (const auto& a : list)
            out.push_back(a.id + " " + a.tag.value_or("-") + " " + a.line + " " + (a.installed ? "installed" : "-"));
        return out;
    };
    auto node = s.available("node", runner);
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(rows(*node), (std::vector<std::string>{"v22.1.0 latest 22 -", "v20.11.1 LTS: Iron 20 installed",
                                                     "v18.20.4 LTS: Hydrogen 18 -"}));
    auto python = s.available("python", runner);
    ASSERT_TRUE(python) << python.error().message();
    EXPECT_EQ(rows(*python), (std::vector<std::string>{"3.13.0 latest 3.13 -", "3.12.4 - 3.12 installed"}));

    // Replaces the answer after a listing that worked. The next call must report the failure with
    // the manager's own words, which also shows that the earlier list is not handed out again.
    h.answer("nvm-ls-remote", "nvm: could not reach the mirror\n", 3);
    auto failed = s.available("node", runner);
    EXPECT_EQ(failed ? "listed" : what(failed.error()), "Failed: nvm: could not reach the mirror");
    auto none = s.available("go", runner);
    EXPECT_EQ(none ? "listed" : what(none.error()),
              "Unsupported: no supported version manager for go on this computer");
}

// The result has two layers: the outer optional is empty when there is no manager that can check,
// and the inner result holds either the updates or an error. That keeps "cannot be asked" apart
// from "asked, and nothing is newer".
TEST(SystemChannelUpdates, OnlyFromAManagerThatChecks) {
    FakeHome h;
    auto s = system_of(h, {.node = {"v20.11.1"}, .rust = {"stable"}});
    const std::string stable = std::string("stable") + triple;
    h.answer("rustup-check",
             stable + " - Update available : 1.79.0 (129f3b996 2024-06-10) -> 1.80.0 (051478957 2024-07-21)\n");
    run::SystemRunner runner(30s);
    auto rust = s.channel_updates("rust", runner);
    // Tests the outer layer and then the inner one, in that order, before the lines below reach
    // through both.
    ASSERT_TRUE(rust && *rust);
    ASSERT_EQ((*rust)->size(), 1u);
    EXPECT_EQ((**rust)[0].to_version, "1.80.0");
    EXPECT_FALSE(s.channel_updates("node", runner).has_value()) << "nvm has no check of its own";
    EXPECT_FALSE(s.channel_updates("go", runner).has_value()) << "no manager";
}

// A project is pinned in one of two ways: mise is run and told which file to write, while for nvm
// the file is written directly. Either way the path of the pin file comes back.
TEST(SystemSetProject, ByPinCommandOrByFile) {
    FakeHome h;
    auto s = system_of(h, {.node = {"v20.11.1"}, .mise = true, .mise_installs = {{"go", {"1.22.5"}}}});
    auto project = h.root() / "project";
    fs::create_directories(project);

    auto go = s.set_project(project, "go", "1.22.5");
    ASSERT_TRUE(go) << go.error().message();
    EXPECT_EQ(*go, project / "mise.toml");
    auto calls = h.calls_of("mise");
    ASSERT_EQ(calls.size(), 1u);
    // The file is named in full, so what mise changes does not depend on the folder it is started
    // in or on a config file further up.
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"use", "--path", (project / "mise.toml").string(), "go@1.22.5"}));
    EXPECT_TRUE(read_file(project / "mise.toml").contains("go = \"1.22.5\"")) << read_file(project / "mise.toml");

    // A pin that a cloned project holds as a link to somewhere else is replaced, and nothing is written there.
    write_file(h.root() / "elsewhere", "keep me\n");
    // Writing through this link would change a file outside the project, so the checks below look
    // at the pin and at the link's target.
    fs::create_symlink(h.root() / "elsewhere", project / ".nvmrc");
    auto node = s.set_project(project, "node", "v20.11.1");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(*node, project / ".nvmrc");
    EXPECT_FALSE(fs::is_symlink(project / ".nvmrc"));
    EXPECT_EQ(read_file(project / ".nvmrc"), "v20.11.1\n");
    EXPECT_EQ(read_file(h.root() / "elsewhere"), "keep me\n");
    EXPECT_EQ(h.calls_of("nvm").size(), 0u) << "nvm's pin is a file of its own";

    write_file(h.root() / "a-file", "");
    struct Case {
        fs::path folder;
        std::string lang;
        std::string version;
        std::string expect;
    };
    // The third case has both a missing folder and a bad version, and the version is what gets
    // reported, so its form is checked before the disk is looked at.
    const Case cases[] = {
        {h.root() / "missing", "node", "20", "Invalid: " + (h.root() / "missing").string() + " is not a folder"},
        {h.root() / "a-file", "node", "20", "Invalid: " + (h.root() / "a-file").string() + " is not a folder"},
        {h.root() / "missing", "node", "$(id)", "Invalid: \"$(id)\" is not a version"},
        {project, "cobol", "1", "Unsupported: no supported version manager for cobol on this computer"},
    };
    for (const auto& c : cases) {
        auto pinned = s.set_project(c.folder, c.lang, c.version);
        EXPECT_EQ(pinned ? pinned->string() : what(pinned.error()), c.expect);
    }
}

// The toolchain file can hold more than the version, so the pin must change the channel's value
// and leave components and targets as they were.
TEST(SystemSetProject, RustKeepsTheRestOfTheToolchainFile) {
    FakeHome h;
    auto s = system_of(h, {.rust = {"stable"}});
    auto project = h.root() / "project";
    const std::string before =
        "[toolchain]\nchannel = \"1.70\"\ncomponents = [\"rustfmt\", \"clippy\"]\n"
        "targets = [\"wasm32-unknown-unknown\"]\n";
    write_file(project / "rust-toolchain.toml", before);
    auto pinned = s.set_project(project, "rust", "nightly");
    ASSERT_TRUE(pinned) << pinned.error().message();
    EXPECT_EQ(read_file(project / "rust-toolchain.toml"),
              "[toolchain]\nchannel = \"nightly\"\ncomponents = [\"rustfmt\", \"clippy\"]\n"
              "targets = [\"wasm32-unknown-unknown\"]\n");

    // The real rustup, where this machine has it, reads the file as its override, and a failure of it under
    // RUST_BACKTRACE keeps the line that says what failed ahead of the frames.
    const passwd* me = ::getpwuid(::getuid());
    const fs::path rustup = fs::path(me ? me->pw_dir : "/nonexistent") / ".cargo/bin/rustup";
    if (::access(rustup.c_str(), X_OK) == 0) {
        run::Cmd show(rustup.string(), {"show", "active-toolchain"});
        show.cwd = project;
        // An empty rustup home has no nightly, and with automatic installation off none is
        // downloaded. The command must therefore fail, and its message names the toolchain it read
        // from the file.
        show.env("RUSTUP_HOME", (h.root() / "rustup-home").string())
            .env("RUSTUP_AUTO_INSTALL", "0")
            .env("RUST_BACKTRACE", "1");
        run::SystemRunner runner(30s);
        auto shown = runner.run(show, [](const std::string&) {});
        ASSERT_FALSE(shown);
        EXPECT_TRUE(shown.error().message().starts_with(
            "error: override toolchain 'nightly-x86_64-unknown-linux-gnu' is not installed"))
            << shown.error().message();
    } else {
        // The test goes on and can pass without this part, so the output says that it was left
        // out.
        std::cout << "[ NOTE ] no rustup at " << rustup << ": the file is not read by the real rustup\n";
    }

    // The header lacks its closing bracket. Changing such a file could lose what the user meant,
    // so the pin is refused and the file must stay the same to the byte.
    const std::string broken = "[toolchain\nchannel = \"1.70\"\n";
    write_file(project / "rust-toolchain.toml", broken);
    auto refused = s.set_project(project, "rust", "nightly");
    ASSERT_FALSE(refused);
    EXPECT_EQ(what(refused.error()),
              "Invalid: rust-toolchain.toml cannot be read as TOML, so it was left as it is: "
              "mend it or remove it, then pin again.");
    EXPECT_EQ(read_file(project / "rust-toolchain.toml"), broken);
}

// Both answers come from the manager that pick returns, so a language without one gets the same
// refusal from each.
TEST(SystemProjectFileAndShellFix, FromThePickedManager) {
    FakeHome h;
    auto s = system_of(h, {.node = {"v20.11.1"}});
    EXPECT_EQ(s.project_file("node"), ".nvmrc");
    EXPECT_EQ(s.shell_fix("node"), s.pick("node")->init_lines());
    EXPECT_EQ(what(s.project_file("go").error()), "Unsupported: no supported version manager for go on this computer");
    EXPECT_EQ(what(s.shell_fix("go").error()), "Unsupported: no supported version manager for go on this computer");
}

TEST(SystemProjectFileAndShellFix, NoLineIsOfferedWhenTheShellOutlastedTheProbe) {
    FakeHome h;
    set_up(h, {.node = {"v20.11.1"}});
    auto probe = h.probe();
    // Set on a finished probe to stand for a shell that was too slow, without waiting for one.
    probe.timed_out = true;
    auto s = System::from_probe(std::move(probe));
    // The manager is still found, so the refusal below is due to the timeout alone and not to a
    // missing manager.
    ASSERT_NE(s.pick("node"), nullptr);
    EXPECT_EQ(what(s.shell_fix("node").error()),
              "Invalid: your shell took longer than 12 seconds to start, so what it finds is not known: no PATH line "
              "is offered; make its start-up files quicker, then rescan");
}

// detect runs the real login shell over the home it chose.
TEST(SystemDetect, HomeAndShellFromTheEnvironment) {
    FakeHome h;
    // The table below keeps pointers into this string, so it has to outlive the cases and must not
    // change.
    const std::string home = h.home().string();
    // The first three are raw pointers so that null can mean an unset variable, as opposed to an
    // empty one.
    struct Case {
        const char* home;
        const char* userprofile;
        const char* shell;
        std::string expect_home;
        std::string expect_shell;
        std::string rc;
    };
    // A shell other than zsh or bash, here fish, is treated as bash. USERPROFILE stands in for
    // HOME only when HOME is unset: an empty HOME is taken as given and leads to "/", which is why
    // its start-up file is "/.bashrc".
    const Case cases[] = {
        {home.c_str(), nullptr, "/usr/bin/zsh", home, "zsh", home + "/.zshrc"},
        {home.c_str(), nullptr, "/usr/bin/fish", home, "bash", home + "/.bashrc"},
        {"", home.c_str(), "/bin/bash", "/", "bash", "/.bashrc"},
        {nullptr, home.c_str(), "/bin/bash", home, "bash", home + "/.bashrc"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so the real environment is back before the next case changes
        // it. It must also come before detect, which reads these variables.
        EnvVars env;
        env.set("PATH", "/usr/bin:/bin");  // what this machine's own shims would make slow plays no part
        env.set("HOME", c.home);
        env.set("USERPROFILE", c.userprofile);
        env.set("SHELL", c.shell);
        auto s = System::detect();
        EXPECT_EQ(s.probe().home, c.expect_home) << c.shell;
        EXPECT_EQ(s.probe().shell, c.expect_shell) << c.shell;
        EXPECT_EQ(s.rc_file(), c.rc) << c.shell;
        EXPECT_FALSE(s.probe().path.empty()) << c.shell << ": the shell ran";
    }
}
