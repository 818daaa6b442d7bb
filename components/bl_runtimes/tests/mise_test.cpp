#include "bl_runtimes/mise.hpp"

#include <gtest/gtest.h>

#include "fake_home.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<const Mise> mise_on_path(const FakeHome& h, std::map<std::string, std::string> vars = {}) {
    auto bin = h.home() / ".local/bin/mise";
    h.install("mise", bin);
    auto mise = Mise::detect(h.probe(std::move(vars), {{"mise", {bin.string(), "2024.12.6 linux-x64 (2024-12-12)"}}}));
    EXPECT_NE(mise, nullptr);
    return mise;
}

}  // namespace

TEST(MiseDetect, ExecutableOnPathOrInItsUsualPlaces) {
    FakeHome h;
    EXPECT_EQ(Mise::detect(h.probe()), nullptr);
    fs::create_directories(h.home() / ".local/bin/mise");  // a folder is no executable
    h.install("mise", h.home() / ".cargo/bin/mise");
    EXPECT_EQ(Mise::detect(h.probe())->bin, h.home() / ".cargo/bin/mise");
    // The copy in ~/.cargo/bin is still there, so this shows that ~/.local/share/mise/bin is
    // preferred to it. A binary found by place alone comes without a version line, hence the empty
    // version.
    h.install("mise", h.home() / ".local/share/mise/bin/mise");
    auto fixed = Mise::detect(h.probe());
    EXPECT_EQ(fixed->bin, h.home() / ".local/share/mise/bin/mise");
    EXPECT_EQ(fixed->version, std::nullopt);
    EXPECT_EQ(fixed->bin_text, "$HOME/.local/share/mise/bin/mise");

    // What the shell reports wins over both copies under home. The version is the first word of
    // the line: "2024.12.6 linux-x64 (2024-12-12)" gives "2024.12.6".
    auto found = Mise::detect(
        h.probe({}, {{"mise", {"/opt/mise/bin/mise", "2024.12.6 linux-x64 (2024-12-12)"}}}, {}, "zsh"));
    EXPECT_EQ(found->bin, "/opt/mise/bin/mise");
    EXPECT_EQ(found->version, "2024.12.6");
    EXPECT_EQ(found->shell, "zsh");
    EXPECT_EQ(found->home, h.home());
}

TEST(MiseDetect, FoldersAndEnvironmentFromTheLoginShell) {
    FakeHome h;
    // The first case passes no variables and expects the folder under home, so a detect that read
    // this process's environment and not the probe would fail there.
    setenv("MISE_DATA_DIR", "/this/process/only", 1);
    using Env = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::map<std::string, std::string> vars;
        fs::path data_dir;
        fs::path config_file;
        Env env;
    };
    // An empty variable counts as unset: with MISE_DATA_DIR empty, XDG_DATA_HOME decides and gives
    // /x/data/mise, and the empty one is not passed on. A filled MISE_DATA_DIR beats
    // XDG_DATA_HOME, and MISE_GLOBAL_CONFIG_FILE beats MISE_CONFIG_DIR for the config file, yet
    // the losers stay in `env` for mise itself. The order of `env` is fixed, MISE_ names before
    // XDG_ names, whatever order the variables came in, and NVM_DIR is dropped.
    const Case cases[] = {
        {{}, h.home() / ".local/share/mise", h.home() / ".config/mise/config.toml", {}},
        {{{"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/config"}, {"MISE_DATA_DIR", ""}},
         "/x/data/mise",
         "/x/config/mise/config.toml",
         {{"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/config"}}},
        {{{"XDG_STATE_HOME", "/s"},
          {"MISE_CONFIG_DIR", "/m/config"},
          {"MISE_DATA_DIR", "/m/data"},
          {"XDG_DATA_HOME", "/x/data"},
          {"MISE_CACHE_DIR", "/m/cache"},
          {"MISE_STATE_DIR", "/m/state"},
          {"XDG_CACHE_HOME", "/c"},
          {"NVM_DIR", "/n"}},
         "/m/data",
         "/m/config/config.toml",
         {{"MISE_DATA_DIR", "/m/data"},
          {"MISE_CONFIG_DIR", "/m/config"},
          {"MISE_CACHE_DIR", "/m/cache"},
          {"MISE_STATE_DIR", "/m/state"},
          {"XDG_DATA_HOME", "/x/data"},
          {"XDG_CACHE_HOME", "/c"},
          {"XDG_STATE_HOME", "/s"}}},
        {{{"MISE_GLOBAL_CONFIG_FILE", "/g/mise.toml"}, {"MISE_CONFIG_DIR", "/m/config"}},
         h.home() / ".local/share/mise",
         "/g/mise.toml",
         {{"MISE_CONFIG_DIR", "/m/config"}, {"MISE_GLOBAL_CONFIG_FILE", "/g/mise.toml"}}},
    };
    for (const auto& c : cases) {
        auto mise = mise_on_path(h, c.vars);
        EXPECT_EQ(mise->data_dir, c.data_dir);
        EXPECT_EQ(mise->config_file, c.config_file);
        EXPECT_EQ(mise->env, c.env);
        // A command must carry the same variables that decided the folders above, or mise would
        // work in one place while the adapter reads another.
        auto cmd = mise->cmd({"ls-remote", "node"});
        EXPECT_EQ(cmd.program, (h.home() / ".local/bin/mise").string());
        EXPECT_EQ(cmd.environment, c.env);
        EXPECT_EQ(cmd.cwd, h.home());
    }
}

TEST(MiseDetect, VersionLineThroughTheLoginShell) {
    FakeHome h;
    h.install("mise", h.home() / ".local/bin/mise");
    write_file(h.home() / ".bash_profile", "export PATH=\"$HOME/.local/bin:/usr/bin:/bin\"\n");
    auto mise = Mise::detect(probe::run(h.home(), "/bin/bash"));
    ASSERT_NE(mise, nullptr);
    EXPECT_EQ(mise->bin, h.home() / ".local/bin/mise");
    EXPECT_EQ(mise->version, "2024.12.6");
    EXPECT_EQ(h.calls_of("mise")[0].args, std::vector<std::string>{"--version"});
}

TEST(MiseInstalled, RealFoldersNewestFirst) {
    FakeHome h;
    auto installs = h.home() / ".local/share/mise/installs";
    // Made out of order, with 9.0.0 and 10.0.0 among them, because sorting as text would put 9.0.0
    // first; by number it comes last.
    for (const char* v : {"20.9.0", "22.1.0", "20.11.1", "9.0.0", "10.0.0"})
        write_file(installs / "node" / v / "bin/node", "n");
    // None of the next three may be listed: a link such as 20 would repeat 20.11.1 under a second
    // name, a dot folder is no version, and `latest` is a plain file here.
    fs::create_directory_symlink(installs / "node/20.11.1", installs / "node/20");
    fs::create_directories(installs / "node/.tmp-23.0.0");
    write_file(installs / "node/latest", "a file");
    write_file(installs / "python/3.12.4/bin/python3", "p");
    auto mise = mise_on_path(h);
    MiseTool node(mise, "node");
    auto list = node.installed();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"22.1.0", "20.11.1", "20.9.0", "10.0.0", "9.0.0"}));
    EXPECT_EQ(list[0].version, "22.1.0");
    EXPECT_EQ(list[0].path, (installs / "node/22.1.0").string());
    // The size is that of the files inside the version's folder: one file holding the single
    // letter "n".
    EXPECT_EQ(list[0].bytes, 1u);
    EXPECT_EQ(ids(MiseTool(mise, "python").installed()), std::vector<std::string>{"3.12.4"});
    EXPECT_TRUE(MiseTool(mise, "go").installed().empty());
}

TEST(MiseDefault, ToolsTableOfTheGlobalConfig) {
    FakeHome h;
    auto installs = h.home() / ".local/share/mise/installs/node";
    for (const char* v : {"22.1.0", "20.11.1", "20.9.0"}) fs::create_directories(installs / v);
    auto mise = mise_on_path(h);
    MiseTool node(mise, "node");
    struct Case {
        std::optional<std::string> config;
        std::optional<std::string> id;
    };
    // A partial version picks the newest installed match: "20" gives 20.11.1, not 20.9.0, while
    // "18" matches nothing and gives no default. The value may be a string, a number, an array or
    // a table with `version`, but it counts only under [tools]; the same key before that header or
    // under [env] is ignored. A repeated key does not fall through to its second value, and "lts"
    // names no installed version.
    const Case cases[] = {
        {"[tools]\nnode = \"latest\"\n", "22.1.0"},
        {"[tools]\nnode = \"20\"\n", "20.11.1"},
        {"[tools]\nnode = \"20.9.0\"\n", "20.9.0"},
        {"[tools]\nnode = \"18\"\n", std::nullopt},
        {"[tools]\nnode = [\"20\", \"18\"]\n", "20.11.1"},
        {"[tools]\nnode = { version = \"20.9\", os = [\"linux\"] }\n", "20.9.0"},
        {"[tools]\nnode = { version = \"lts\" }\n", std::nullopt},
        {"[tools]\nnode = 20\n", "20.11.1"},
        {"[tools]\n\"node\" = '22'\n", "22.1.0"},
        {"[settings]\nexperimental = true\n[tools]\npython = \"3.12\"\r\n   node  =  \"20.9.0\"  \r\n", "20.9.0"},
        {"[env]\nnode = \"20\"\n", std::nullopt},
        {"node = \"20\"\n[tools]\n", std::nullopt},
        {"[tools]\n[env]\nnode = \"20\"\n", std::nullopt},
        {"[tools]\nnode = \"18\"\nnode = \"20\"\n", std::nullopt},
        {"[tools]\nnodejs = \"20\"\nnode\n", std::nullopt},
        {"[tools]\nnode = \"\"\n", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.config) write_file(mise->config_file, *c.config);
        else fs::remove(mise->config_file);
        EXPECT_EQ(node.default_id(node.installed()), c.id) << c.config.value_or("(no file)");
    }
    // "latest" is resolved against the list passed in, so an empty list gives no default even
    // though versions are on disk.
    write_file(mise->config_file, "[tools]\nnode = \"latest\"\n");
    EXPECT_EQ(node.default_id({}), std::nullopt);
}

TEST(MiseListing, ReversedWithPreReleasesAndLatest) {
    FakeHome h;
    auto mise = mise_on_path(h);
    run::SystemRunner runner;
    struct Case {
        std::string lang;
        std::string output;
        std::vector<std::string> ids;
        std::vector<std::optional<std::string>> tags;
    };
    // The output is turned round, not sorted, which is why 1.0.0-RC1 stays between 22.1.0 and
    // 21-ea+35. Blank lines, lines with a space inside and "-1" are dropped. "latest" goes to the
    // first entry that is no pre-release: 23.0.0-Preview.1 is passed over and 22.1.0 gets it. The
    // python case shows that "rc" marks a pre-release without a hyphen too.
    const Case cases[] = {
        {"java",
         "20.9.0\n  20.11.1  \n21-ea+35\n\n1.0.0-RC1\nopenjdk 21\n22.1.0\n23.0.0-Preview.1\n-1\n",
         {"23.0.0-Preview.1", "22.1.0", "1.0.0-RC1", "21-ea+35", "20.11.1", "20.9.0"},
         {"pre-release", "latest", "pre-release", "pre-release", std::nullopt, std::nullopt}},
        {"python",
         "3.12.3\n3.12.4\n3.13.0rc1\n",
         {"3.13.0rc1", "3.12.4", "3.12.3"},
         {"pre-release", "latest", std::nullopt}},
        {"go", "go 1\n\n", {}, {}},
    };
    for (const auto& c : cases) {
        h.answer("mise-ls-remote-" + c.lang, c.output);
        auto list = MiseTool(mise, c.lang).available(runner);
        ASSERT_TRUE(list) << list.error().message();
        std::vector<std::string> got;
        std::vector<std::optional<std::string>> tags;
        for (const auto& a : *list) {
            got.push_back(a.id);
            tags.push_back(a.tag);
            EXPECT_EQ(a.version, a.id);
        }
        EXPECT_EQ(got, c.ids) << c.lang;
        EXPECT_EQ(tags, c.tags) << c.lang;
    }
    EXPECT_EQ(h.calls_of("mise")[0].args, (std::vector<std::string>{"ls-remote", "java"}));
    // With exit status 1 the output becomes the error message, without its line end, and is not
    // read as a list.
    h.answer("mise-ls-remote-ruby", "mise ERROR failed to fetch\n", 1);
    auto failed = MiseTool(mise, "ruby").available(runner);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "mise ERROR failed to fetch");
}

TEST(MiseCommands, ArgumentsEnvironmentAndTheFilesMiseWrites) {
    FakeHome h;
    auto config_dir = h.root() / "config";
    auto mise = mise_on_path(h, {{"MISE_CONFIG_DIR", config_dir.string()}});
    MiseTool node(mise, "node");
    run::SystemRunner runner;
    auto run_ok = [&](const Result<run::Cmd>& cmd) {
        ASSERT_TRUE(cmd);
        auto out = runner.run(*cmd, [](const std::string&) {});
        ASSERT_TRUE(out) << out.error().message();
    };
    write_file(config_dir / "config.toml", "[settings]\nexperimental = true\n");
    run_ok(node.command(Action::Install, "22.1.0"));
    // Only 22.1.0 has been installed so far. The default is read back as 20.11.1 just below, which
    // needs that version on disk as well as in the config, so `use` here both installs and writes.
    run_ok(node.command(Action::SetDefault, "20.11.1"));
    EXPECT_EQ(node.default_id(node.installed()), "20.11.1");
    run_ok(node.command(Action::Uninstall, "22.1.0"));
    EXPECT_EQ(ids(node.installed()), std::vector<std::string>{"20.11.1"});

    auto project = h.root() / "project";
    write_file(project / "mise.toml", "[env]\nNODE_ENV = \"development\"\n");
    auto pin = node.project_command(project, "20.11.1");
    ASSERT_TRUE(pin);
    run_ok(*pin);
    EXPECT_EQ(read_file(project / "mise.toml"), "[env]\nNODE_ENV = \"development\"\n[tools]\nnode = \"20.11.1\"\n");

    auto calls = h.calls_of("mise");
    ASSERT_EQ(calls.size(), 4u);
    using Args = std::vector<std::string>;
    EXPECT_EQ(calls[0].args, (Args{"install", "node@22.1.0"}));
    EXPECT_EQ(calls[1].args, (Args{"use", "--global", "node@20.11.1"}));
    EXPECT_EQ(calls[2].args, (Args{"uninstall", "node@22.1.0"}));
    EXPECT_EQ(calls[3].args, (Args{"use", "--path", (project / "mise.toml").string(), "node@20.11.1"}));
    // The pin too runs in the home folder, so only its `--path` argument ties it to the project.
    // The whole environment is compared, and an extra variable would fail as surely as a lost one.
    for (const auto& c : calls) {
        EXPECT_EQ(c.cwd, h.home().string());
        EXPECT_EQ(c.env, (std::map<std::string, std::string>{
                             {"NO_COLOR", "1"}, {"TERM", "dumb"}, {"MISE_CONFIG_DIR", config_dir.string()}}));
    }

    auto refused = node.command(Action::InstallManager, "20");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Internal);
}

TEST(MisePaths, ManagesLoadedPinsAndStartupLine) {
    FakeHome h;
    auto mise = mise_on_path(h);
    MiseTool node(mise, "node");
    auto data = h.home() / ".local/share/mise";
    EXPECT_TRUE(node.manages(data / "shims/node"));
    EXPECT_TRUE(node.manages(data / "installs/node/20.11.1/bin/node"));
    // Folders are compared by whole names, so "shimsx" is not inside "shims" although the text
    // begins alike.
    EXPECT_FALSE(node.manages(data / "shimsx/node"));
    EXPECT_FALSE(node.manages("/usr/bin/node"));
    struct Case {
        std::vector<std::string> path;
        bool loaded;
    };
    // A trailing slash makes no difference, but a folder below shims, or mise's own bin folder,
    // does not count as loaded.
    const Case cases[] = {
        {{"/usr/bin", (data / "shims").string() + "/"}, true},
        {{(data / "installs/node/20.11.1/bin").string()}, true},
        {{(data / "shims/sub").string(), (data / "bin").string()}, false},
        {{"/usr/bin"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(node.loaded(h.probe({}, {}, c.path)), c.loaded) << c.path[0];
    EXPECT_EQ(node.path_dirs(), (std::vector<fs::path>{data / "shims", h.home() / ".local/bin"}));
    EXPECT_EQ(node.project_file(), "mise.toml");
    EXPECT_EQ(MiseTool(mise, "python").project_content("3.12"), "[tools]\npython = \"3.12\"\n");
    // The path keeps $HOME and stands in double quotes, so the shell expands it at startup and a
    // space in it would not split the command.
    EXPECT_EQ(node.init_lines(), std::vector<std::string>{"eval \"$(\"$HOME/.local/bin/mise\" activate bash)\""});
    auto zsh = Mise::detect(h.probe({}, {{"mise", {(h.home() / ".local/bin/mise").string(), ""}}}, {}, "zsh"));
    EXPECT_EQ(MiseTool(zsh, "go").init_lines(),
              std::vector<std::string>{"eval \"$(\"$HOME/.local/bin/mise\" activate zsh)\""});
    EXPECT_EQ(node.id(), "mise");
    EXPECT_EQ(MiseTool(mise, "ruby").lang(), "ruby");
    EXPECT_EQ(node.version(), "2024.12.6");
    EXPECT_FALSE(node.free_input());
    run::SystemRunner runner;
    EXPECT_FALSE(node.channel_updates(runner).has_value());
    EXPECT_FALSE(node.update_in_place("20").has_value());
}
