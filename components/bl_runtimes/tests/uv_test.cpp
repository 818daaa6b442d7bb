/*
 * Checks the uv adapter from detection to command lines, each test working in a FakeHome with its
 * own folders and uv executable. The usual path is to install the fake uv, let Uv::detect build
 * the adapter from a probe of environment, tools and PATH, then compare its answers with builds
 * written to disk. Listing and name parsing are tested as plain functions on text. UvCommands goes
 * furthest: it runs the commands, so its steps depend on their order, and it then reads back the
 * recorded calls.
 */
#include "bl_runtimes/uv.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "fake_home.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;

namespace {

// The probe is told where uv lies and what it prints as its version; "uv 0.5.11" is what later
// makes version() "0.5.11". Calling this again with the same home puts uv at the same place, so
// tables can detect afresh for each row.
std::shared_ptr<const Uv> uv_on_path(const FakeHome& h, std::map<std::string, std::string> vars = {},
                                     std::vector<std::string> path = {}) {
    auto bin = h.root() / "tools/uv";
    h.install("uv", bin);
    auto uv = Uv::detect(h.probe(std::move(vars), {{"uv", {bin.string(), "uv 0.5.11"}}}, std::move(path)));
    EXPECT_NE(uv, nullptr);
    return uv;
}

// Holds only while neither UV_PYTHON_INSTALL_DIR nor XDG_DATA_HOME is set, so tests that use it
// detect uv without them.
fs::path python_dir(const FakeHome& h) { return h.home() / ".local/share/uv/python"; }

}  // namespace

TEST(UvDetect, ExecutableAndFolders) {
    FakeHome h;
    auto xdg_bin = (h.root() / "xdg-bin").string();
    auto data = (h.root() / "data").string();
    auto pythons = (h.root() / "pythons").string();
    auto py_bin = (h.root() / "py-bin").string();
    struct Case {
        std::map<std::string, std::string> vars;
        fs::path python_dir;
        fs::path bin_dir;
        std::string line;
    };
    // The rows fix the precedence. An empty UV_PYTHON_BIN_DIR counts as unset and lets
    // XDG_BIN_HOME through, while a filled one beats it. XDG_DATA_HOME gets "uv/python" appended,
    // but UV_PYTHON_INSTALL_DIR wins over it and is taken as it stands. The shell line spells the
    // default folder with $HOME and the others in full.
    const Case cases[] = {
        {{}, h.home() / ".local/share/uv/python", h.home() / ".local/bin", "export PATH=\"$HOME/.local/bin:$PATH\""},
        {{{"UV_PYTHON_BIN_DIR", ""}, {"XDG_BIN_HOME", xdg_bin}},
         h.home() / ".local/share/uv/python",
         xdg_bin,
         "export PATH=\"" + xdg_bin + ":$PATH\""},
        {{{"UV_PYTHON_BIN_DIR", py_bin}, {"XDG_BIN_HOME", xdg_bin}, {"XDG_DATA_HOME", data}},
         data + "/uv/python",
         py_bin,
         "export PATH=\"" + py_bin + ":$PATH\""},
        {{{"UV_PYTHON_INSTALL_DIR", pythons}, {"XDG_DATA_HOME", data}},
         pythons,
         h.home() / ".local/bin",
         "export PATH=\"$HOME/.local/bin:$PATH\""},
    };
    for (const auto& c : cases) {
        auto uv = uv_on_path(h, c.vars);
        EXPECT_EQ(uv->path_dirs(), std::vector<fs::path>{c.bin_dir}) << c.line;
        EXPECT_EQ(uv->init_lines(), std::vector<std::string>{c.line});
        auto python = c.python_dir / "cpython-3.12.4-linux-x86_64-gnu/bin/python3";
        write_file(python, "python");
        EXPECT_TRUE(uv->manages(python)) << c.python_dir;
        EXPECT_EQ(uv->installed().size(), 1u) << c.python_dir;
        // With the build gone, a later row whose adapter looked in an earlier row's folder would
        // count 0 builds instead of 1.
        fs::remove_all(c.python_dir);
    }
    auto uv = uv_on_path(h);
    EXPECT_EQ(uv->version(), "0.5.11");

    // Detection without uv on the PATH: nothing at first, then the fixed places under the home
    // folder. The cargo copy goes in alone so that it is seen to be found; once the .local/bin
    // copy joins it, that one must win.
    FakeHome fixed;
    EXPECT_EQ(Uv::detect(fixed.probe()), nullptr);
    fixed.install("uv", fixed.home() / ".cargo/bin/uv");
    auto cargo = Uv::detect(fixed.probe());
    ASSERT_NE(cargo, nullptr);
    // This probe was given no version output, so the version is unknown, yet uv still counts as
    // detected.
    EXPECT_EQ(cargo->version(), std::nullopt);
    EXPECT_EQ(cargo->command(Action::Install, "3.12")->program, (fixed.home() / ".cargo/bin/uv").string());
    fixed.install("uv", fixed.home() / ".local/bin/uv");
    EXPECT_EQ(Uv::detect(fixed.probe())->command(Action::Install, "3.12")->program,
              (fixed.home() / ".local/bin/uv").string());
}

// The order is by version number across implementations: pypy 3.10.14 stands between 3.12.4 and
// 3.9.19. Compared as text, 3.9.19 would come first.
TEST(UvInstalled, RealFoldersWithADashNewestFirst) {
    FakeHome h;
    auto uv = uv_on_path(h);
    auto dir = python_dir(h);
    for (const char* name : {"cpython-3.12.4-linux-x86_64-gnu", "cpython-3.9.19-linux-x86_64-gnu",
                             "pypy-3.10.14-linux-x86_64-gnu", "cpython-3.13.0+freethreaded-linux-x86_64-gnu"})
        write_file(dir / name / "bin/python3", "python");
    // The link has a dash in its name and leads to a working bin/python3, so only its being a link
    // keeps the 3.12.4 build from being listed twice.
    fs::create_directory_symlink(dir / "cpython-3.12.4-linux-x86_64-gnu", dir / "cpython-3.12-linux-x86_64-gnu");
    // A dash alone is not enough: ".temp-x" has one and is left out, as is the plain file below,
    // which is named like a build.
    fs::create_directories(dir / ".lock");
    fs::create_directories(dir / ".temp-x");
    fs::create_directories(dir / "cache");
    write_file(dir / "cpython-3.11.0-file", "not a folder");
    auto list = uv->installed();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"cpython-3.13.0+freethreaded-linux-x86_64-gnu",
                                                   "cpython-3.12.4-linux-x86_64-gnu", "pypy-3.10.14-linux-x86_64-gnu",
                                                   "cpython-3.9.19-linux-x86_64-gnu"}));
    EXPECT_EQ(list[1].version, "3.12.4");
    EXPECT_EQ(list[2].version, "pypy 3.10.14");
    EXPECT_EQ(list[1].path, (dir / "cpython-3.12.4-linux-x86_64-gnu/bin/python3").string());

    // A home without any build gives an empty list, not a failure.
    FakeHome empty;
    EXPECT_TRUE(uv_on_path(empty)->installed().empty());
}

TEST(UvDefault, WhatPython3ResolvesInto) {
    FakeHome h;
    auto uv = uv_on_path(h);
    auto dir = python_dir(h);
    auto build = dir / "cpython-3.12.4-linux-x86_64-gnu";
    write_file(build / "bin/python3", "python");
    auto link = h.home() / ".local/bin/python3";
    fs::create_directories(link.parent_path());
    struct Case {
        std::string what;
        std::function<void()> make;
        std::optional<std::string> id;
    };
    // The id is the name of the build folder in which python3 ends up once every link is followed.
    // A target that is missing, or that is the python folder itself with no build below it, gives
    // no default, and neither does a regular file.
    const Case cases[] = {
        {"link into the build", [&] { fs::create_symlink(build / "bin/python3", link); }, build.filename().string()},
        {"link through a link",
         [&] {
             fs::create_symlink(build / "bin/python3", h.root() / "hop");
             fs::create_symlink(h.root() / "hop", link);
         },
         build.filename().string()},
        {"regular file", [&] { write_file(link, "python"); }, std::nullopt},
        {"dangling link", [&] { fs::create_symlink(dir / "cpython-3.11.0-x/bin/python3", link); }, std::nullopt},
        {"link to the folder itself", [&] { fs::create_directory_symlink(dir, link); }, std::nullopt},
        {"missing", [] {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Removes the link and not its target, and does nothing when there is none, as in the
        // first row. A link left behind would make create_symlink throw, and the "regular file"
        // row would write through it into the build.
        fs::remove(link);
        fs::remove(h.root() / "hop");
        c.make();
        EXPECT_EQ(uv->default_id(uv->installed()), c.id) << c.what;
    }
    // The path must exist as well as lie in the python folder: the last of these three has the
    // right parent but no file.
    EXPECT_TRUE(uv->manages(build / "bin/python3"));
    EXPECT_FALSE(uv->manages("/usr/bin/python3"));
    EXPECT_FALSE(uv->manages(dir / "missing/bin/python3"));
}

TEST(UvLoaded, ExecutableFolderAheadOfUsrBin) {
    FakeHome h;
    auto bin_dir = (h.home() / ".local/bin").string();
    struct Case {
        std::vector<std::string> path;
        bool loaded;
    };
    // What counts is the place relative to /usr/bin; /usr/local/bin may come first. Entries are
    // compared as folders, so a trailing slash on the uv folder still matches and "/usr//bin/" is
    // /usr/bin, which makes the fourth row false.
    const Case cases[] = {
        {{"/usr/bin", bin_dir}, false},
        {{bin_dir, "/usr/bin"}, true},
        {{"/usr/local/bin", bin_dir + "/"}, true},
        {{"/usr//bin/", bin_dir, "/usr/bin"}, false},
        {{"/usr/bin"}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(uv_on_path(h, {}, c.path)->loaded(h.probe({}, {}, c.path)), c.loaded);
}

TEST(UvListing, DefaultCPythonBuildsOnceNewestFirst) {
    struct Case {
        std::string json;
        std::vector<std::string> versions;
        std::vector<std::optional<std::string>> tags;
    };
    // Other implementations, other variants, repeats, and entries without a version string are
    // dropped one by one without losing the rest. "latest" goes to the newest final release, so
    // 3.12.4 gets it although 3.13.0rc1 sorts ahead, and nobody gets it when all are pre-releases.
    // Text that is not a JSON array gives an empty list.
    const Case cases[] = {
        {R"([{"implementation":"cpython","variant":"default","version":"3.12.4"},
             {"implementation":"cpython","variant":"freethreaded","version":"3.13.1"},
             {"implementation":"cpython","variant":"default","version":"3.13.0rc1"},
             {"implementation":"pypy","variant":"default","version":"3.10.14"},
             {"implementation":"cpython","variant":"default","version":"3.12.4"},
             {"implementation":"cpython","variant":"default","version":3},
             {"implementation":"cpython","variant":"default"},
             "text", 7,
             {"implementation":"cpython","variant":"default","version":"3.9.19"}])",
         {"3.13.0rc1", "3.12.4", "3.9.19"},
         {"pre-release", "latest", std::nullopt}},
        {R"([{"implementation":"cpython","variant":"default","version":"3.14.0a1"},
             {"implementation":"cpython","variant":"default","version":"3.13.0b2"}])",
         {"3.14.0a1", "3.13.0b2"},
         {"pre-release", "pre-release"}},
        {"warning: no network\n[]", {}, {}},
        {R"({"implementation":"cpython"})", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        auto list = uv::parse_list(c.json);
        std::vector<std::string> got;
        std::vector<std::optional<std::string>> tags;
        for (const auto& a : list) {
            got.push_back(a.version);
            tags.push_back(a.tag);
            // The id is the bare version, the form the install command is given in UvCommands.
            EXPECT_EQ(a.id, a.version);
        }
        EXPECT_EQ(got, c.versions) << c.json;
        EXPECT_EQ(tags, c.tags) << c.json;
    }
}

TEST(UvDisplayVersion, Table) {
    struct Case {
        const char* name;
        const char* shown;
    };
    // The part after the first dash is shown, with the implementation in front unless it is
    // cpython. A name without a dash serves as its own version, hence "graalpy graalpy" but a
    // single "cpython".
    const Case cases[] = {
        {"cpython-3.12.4-linux-x86_64-gnu", "3.12.4"},
        {"cpython-3.13.0+freethreaded-linux-x86_64-gnu", "3.13.0+freethreaded"},
        {"pypy-3.10.14-linux-x86_64-gnu", "pypy 3.10.14"},
        {"cpython-3.12", "3.12"},
        {"cpython", "cpython"},
        {"graalpy", "graalpy graalpy"},
    };
    for (const auto& c : cases) EXPECT_EQ(uv::display_version(c.name), c.shown) << c.name;
}

TEST(UvCommands, ArgumentsEnvironmentAndTheirEffect) {
    FakeHome h;
    auto bin_dir = h.root() / "py-bin";
    auto uv = uv_on_path(h, {{"UV_PYTHON_BIN_DIR", bin_dir.string()}, {"XDG_BIN_HOME", ""}});
    run::SystemRunner runner;
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this lambda, not the
    // test.
    auto run_ok = [&](Action action, const std::string& version) {
        auto cmd = uv->command(action, version);
        ASSERT_TRUE(cmd);
        auto out = runner.run(*cmd, [](const std::string&) {});
        ASSERT_TRUE(out) << out.error().message();
    };
    run_ok(Action::Install, "3.12.4");
    // 3.13.0 was not installed before: setting the default installs it too, which is why it alone
    // remains after 3.12.4 is uninstalled.
    run_ok(Action::SetDefault, "3.13.0");
    EXPECT_EQ(uv->default_id(uv->installed()), "cpython-3.13.0-linux-x86_64-gnu");
    run_ok(Action::Uninstall, "3.12.4");
    EXPECT_EQ(ids(uv->installed()), std::vector<std::string>{"cpython-3.13.0-linux-x86_64-gnu"});

    auto calls = h.calls_of("uv");
    // Stops here on a wrong count, since the calls are indexed below.
    ASSERT_EQ(calls.size(), 3u);
    using Args = std::vector<std::string>;
    EXPECT_EQ(calls[0].args, (Args{"python", "install", "3.12.4"}));
    EXPECT_EQ(calls[1].args, (Args{"python", "install", "--default", "3.13.0"}));
    EXPECT_EQ(calls[2].args, (Args{"python", "uninstall", "3.12.4"}));
    for (const auto& c : calls) {
        EXPECT_EQ(c.cwd, h.home().string());
        // The map is compared whole, so the blank XDG_BIN_HOME given at detection must not turn up
        // in it.
        EXPECT_EQ(c.env, (std::map<std::string, std::string>{
                             {"NO_COLOR", "1"}, {"TERM", "dumb"}, {"UV_PYTHON_BIN_DIR", bin_dir.string()}}));
    }

    // Forgets the three calls above so that index 0 below is the listing.
    h.clear_calls();
    h.answer("uv-python-list", R"([{"implementation":"cpython","variant":"default","version":"3.13.1"}])");
    auto list = uv->available(runner);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].tag, "latest");
    EXPECT_EQ(h.calls_of("uv")[0].args, (Args{"python", "list", "--only-downloads", "--output-format", "json"}));
    // The failing reply's own text becomes the error message, without its line break.
    h.answer("uv-python-list", "error: offline\n", 2);
    auto failed = uv->available(runner);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "error: offline");

    // uv has no command for this action, so it is refused before anything could be run.
    auto refused = uv->command(Action::InstallManager, "3.12");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Internal);
}

TEST(UvPins, DisplayVersionOfBuildNames) {
    FakeHome h;
    auto uv = uv_on_path(h);
    EXPECT_EQ(uv->project_file(), ".python-version");
    // A build name is cut down to its version, while a text that is already one only gains the
    // line break.
    EXPECT_EQ(uv->project_content("cpython-3.12.4-linux-x86_64-gnu"), "3.12.4\n");
    EXPECT_EQ(uv->project_content("3.12"), "3.12\n");
    // Pinning is done through the file's content alone, so there is no command to run in the
    // project.
    EXPECT_EQ(uv->project_command(h.home(), "3.12"), std::nullopt);
    EXPECT_FALSE(uv->free_input());
    run::SystemRunner runner;
    EXPECT_FALSE(uv->channel_updates(runner).has_value());
}
