#include "bl_runtimes/nvm.hpp"

#include <gtest/gtest.h>

#include "fake_home.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;

namespace {

// An nvm folder with the stand-in nvm.sh and these versions, each with bin/node unless it is broken.
std::shared_ptr<const Nvm> nvm_with(const FakeHome& h, const std::vector<std::string>& versions,
                                    const std::vector<std::string>& broken = {}) {
    auto dir = h.home() / ".nvm";
    h.install("nvm.sh", dir / "nvm.sh");
    // The file's content doubles as a known size, which the test of installed versions compares.
    for (const auto& v : versions) write_file(dir / "versions/node" / v / "bin/node", "node " + v);
    // The folder has the name of a version but no bin/node in it, as an install that did not
    // finish might leave behind.
    for (const auto& v : broken) fs::create_directories(dir / "versions/node" / v / "lib");
    auto nvm = Nvm::detect(h.probe());
    EXPECT_NE(nvm, nullptr);
    return nvm;
}

}  // namespace

TEST(NvmDetect, FolderFromTheLoginShellOrUnderHome) {
    FakeHome h;
    auto other = h.root() / "elsewhere";
    h.install("nvm.sh", h.home() / ".nvm/nvm.sh");
    h.install("nvm.sh", other / "nvm.sh");
    // A folder named nvm.sh: the path exists but cannot be sourced, so detection has to ask for a
    // file and not just for the name.
    fs::create_directories(h.root() / "dir-script/nvm.sh");
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<fs::path> dir;
    };
    const Case cases[] = {
        {{}, h.home() / ".nvm"},
        {{{"NVM_DIR", ""}}, h.home() / ".nvm"},
        {{{"NVM_DIR", other.string()}}, other},
        {{{"NVM_DIR", (h.root() / "missing").string()}}, std::nullopt},
        {{{"NVM_DIR", (h.root() / "dir-script").string()}}, std::nullopt},
    };
    setenv("NVM_DIR", other.c_str(), 1);  // this process's own environment plays no part
    for (const auto& c : cases) {
        auto nvm = Nvm::detect(h.probe(c.vars));
        ASSERT_EQ(nvm != nullptr, c.dir.has_value()) << (c.dir ? c.dir->string() : "none");
        if (nvm) {
            EXPECT_EQ(nvm->dir(), *c.dir);
        }
    }
}

TEST(NvmInstalled, NewestFirstWithoutBrokenInstalls) {
    FakeHome h;
    // v9.0.0 and v10.0.0 are in the list because text order would put v9.0.0 first. v21.0.0 is
    // broken and would stand second if it were let through.
    auto nvm = nvm_with(h, {"v20.9.0", "v9.0.0", "v22.1.0", "v10.0.0", "v20.11.1"}, {"v21.0.0"});
    auto list = nvm->installed();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"v22.1.0", "v20.11.1", "v20.9.0", "v10.0.0", "v9.0.0"}));
    EXPECT_EQ(list[1].version, "20.11.1");
    // The path names the executable, not the version's folder, and the size is that file's alone:
    // "node v20.11.1" is 13 bytes.
    EXPECT_EQ(list[1].path, (h.home() / ".nvm/versions/node/v20.11.1/bin/node").string());
    EXPECT_EQ(list[1].bytes, std::string("node v20.11.1").size());
    EXPECT_FALSE(list[1].is_default);

    FakeHome empty;
    auto bare = nvm_with(empty, {});
    EXPECT_TRUE(bare->installed().empty());
    EXPECT_EQ(bare->default_id(bare->installed()), std::nullopt);
}

TEST(NvmDefault, AliasChains) {
    FakeHome h;
    auto nvm = nvm_with(h, {"v22.1.0", "v20.11.1", "v20.9.0"});
    auto alias = h.home() / ".nvm/alias";
    write_file(alias / "lts/*", "lts/iron\n");
    write_file(alias / "lts/iron", "v20.11.1\n");
    // The spaces and the line end must be trimmed before "20.9" can match v20.9.0.
    write_file(alias / "work", " 20.9 \n");
    // Alias names hold no digit, or they would read as versions. aa -> ab -> ac -> ad holds the version: the
    // fourth file after "default" is still read.
    // ba -> bb -> bc -> bd -> be holds it: the fifth file is too deep.
    auto chain = [&](const std::vector<std::string>& names) {
        for (std::size_t i = 0; i + 1 < names.size(); ++i) write_file(alias / names[i], names[i + 1]);
        write_file(alias / names.back(), "v20.9.0");
    };
    chain({"aa", "ab", "ac", "ad"});
    chain({"ba", "bb", "bc", "bd", "be"});
    // An alias that names itself would be followed forever without the limit on depth.
    write_file(alias / "self", "self");
    struct Case {
        std::optional<std::string> alias_default;
        std::optional<std::string> id;
    };
    // "node" and "stable" mean the newest installed version, and a partial one its newest match,
    // with or without "v": "20" gives v20.11.1. Starting at "bd" works where "ba" does not, which
    // shows that the end of that chain is sound and only its length stops it. Blank text, an
    // unknown name and a missing file all give no default.
    const Case cases[] = {
        {"node", "v22.1.0"},       {"stable\n", "v22.1.0"}, {"20", "v20.11.1"},
        {"v20", "v20.11.1"},       {"20.9.0", "v20.9.0"},   {"18", std::nullopt},
        {"lts/*", "v20.11.1"},     {"work", "v20.9.0"},     {"aa", "v20.9.0"},
        {"ba", std::nullopt},      {"bd", "v20.9.0"},       {"self", std::nullopt},
        {"nowhere", std::nullopt}, {"  \n", std::nullopt},  {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.alias_default) write_file(alias / "default", *c.alias_default);
        else fs::remove(alias / "default");
        EXPECT_EQ(nvm->default_id(nvm->installed()), c.id) << c.alias_default.value_or("(no file)");
    }
    // Called directly with no installed versions, since "node" then has no newest one to stand
    // for.
    EXPECT_EQ(nvm->resolve("node", {}, 0), std::nullopt);
}

TEST(NvmVersion, FromItsPackageFile) {
    FakeHome h;
    auto nvm = nvm_with(h, {});
    struct Case {
        std::optional<std::string> package;
        std::optional<std::string> version;
    };
    // A version that is not a string, a top level that is not an object, broken JSON and a missing
    // file all leave the version empty; none of them may throw, as the version is only information
    // about nvm.
    const Case cases[] = {
        {R"({"name":"nvm","version":"0.40.1"})", "0.40.1"},
        {R"({"version":40})", std::nullopt},
        {R"(["version"])", std::nullopt},
        {"{not json", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.package) write_file(h.home() / ".nvm/package.json", *c.package);
        else fs::remove(h.home() / ".nvm/package.json");
        EXPECT_EQ(nvm->version(), c.version) << c.package.value_or("(no file)");
    }
}

TEST(NvmListing, ParseLines) {
    struct Case {
        std::string line;
        std::optional<std::string> id;
        std::optional<std::string> tag;
    };
    // Arrows before the version, a star after it and a carriage return are stripped. Only an LTS
    // note becomes a tag, and "Latest LTS: Jod" loses its first word, so a line's tag does not
    // depend on being the newest of its kind. An id needs "v" and exactly three numbers, which
    // leaves out iojs, v1.2 and v1.2.3.4.
    const Case cases[] = {
        {"        v0.1.14", "v0.1.14", std::nullopt},
        {"->     v20.11.1 *", "v20.11.1", std::nullopt},
        {"       v20.11.1   (LTS: Iron)", "v20.11.1", "LTS: Iron"},
        {"       v20.18.0   (Latest LTS: Iron)", "v20.18.0", "LTS: Iron"},
        {"->->  v22.11.0   (Latest LTS: Jod)\r", "v22.11.0", "LTS: Jod"},
        {"       v23.1.0   (nightly)", "v23.1.0", std::nullopt},
        {"   iojs-v3.3.1", std::nullopt, std::nullopt},
        {"   v1.2.3.4", std::nullopt, std::nullopt},
        {"   v1.2", std::nullopt, std::nullopt},
        {"N/A", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto entry = nvm::parse_ls_remote(c.line);
        ASSERT_EQ(entry.has_value(), c.id.has_value()) << c.line;
        if (!entry) continue;
        EXPECT_EQ(entry->id, *c.id) << c.line;
        EXPECT_EQ(entry->version, c.id->substr(1)) << c.line;
        EXPECT_EQ(entry->tag, c.tag) << c.line;
        EXPECT_EQ(entry->line, "");
        EXPECT_FALSE(entry->installed);
    }
}

TEST(NvmListing, NewestFirstAndLatestOnlyWhenTheNewestIsNoLts) {
    FakeHome h;
    auto nvm = nvm_with(h, {});
    run::SystemRunner runner;
    struct Case {
        std::string output;
        std::vector<std::string> ids;
        std::vector<std::optional<std::string>> tags;
    };
    // nvm prints the oldest first, so the list is turned round. In the first case v23.1.0 comes
    // out on top without a tag and becomes "latest". In the second the top entry already carries
    // its LTS tag, and "latest" does not move down to v22.10.0. "N/A" is a good answer with
    // nothing in it, not an error.
    const Case cases[] = {
        {"        v0.1.14\n       v20.11.1   (LTS: Iron)\n   iojs-v3.3.1\n       v23.1.0\n",
         {"v23.1.0", "v20.11.1", "v0.1.14"},
         {"latest", "LTS: Iron", std::nullopt}},
        {"       v22.10.0\n->     v22.11.0   (Latest LTS: Jod)\n",
         {"v22.11.0", "v22.10.0"},
         {"LTS: Jod", std::nullopt}},
        {"N/A\n", {}, {}},
    };
    for (const auto& c : cases) {
        h.answer("nvm-ls-remote", c.output);
        auto list = nvm->available(runner);
        ASSERT_TRUE(list) << list.error().message();
        std::vector<std::string> got_ids;
        std::vector<std::optional<std::string>> got_tags;
        for (const auto& a : *list) {
            got_ids.push_back(a.id);
            got_tags.push_back(a.tag);
        }
        EXPECT_EQ(got_ids, c.ids) << c.output;
        EXPECT_EQ(got_tags, c.tags) << c.output;
    }
    auto calls = h.calls_of("nvm");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"ls-remote"});

    // Exit status 3 is what makes this a failure; the printed text, without its line end, becomes
    // the message.
    h.answer("nvm-ls-remote", "curl: (6) Could not resolve host\n", 3);
    auto failed = nvm->available(runner);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::Failed);
    EXPECT_EQ(failed.error().message(), "curl: (6) Could not resolve host");
}

TEST(NvmCommands, RunInBashWithTheVersionAsAnArgumentOfItsOwn) {
    FakeHome h;
    auto nvm = nvm_with(h, {});
    run::SystemRunner runner;
    auto run_ok = [&](Action action, const std::string& version) {
        auto cmd = nvm->command(action, version);
        ASSERT_TRUE(cmd);
        auto out = runner.run(*cmd, [](const std::string&) {});
        ASSERT_TRUE(out) << out.error().message();
    };

    auto install = nvm->command(Action::Install, "20.11.1");
    ASSERT_TRUE(install);
    EXPECT_EQ(install->program, "bash");
    // After `-c` and the script, bash takes the next argument as $0 and the one after it as $1.
    // The word in between therefore only fills $0, and the version reaches nvm through "$1"
    // without being parsed as part of the script.
    EXPECT_EQ(install->args, (std::vector<std::string>{"-c", ". \"$NVM_DIR/nvm.sh\" --no-use && nvm install \"$1\"",
                                                       "brimlatch", "20.11.1"}));
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(install->environment, (Env{{"NVM_DIR", (h.home() / ".nvm").string()}}));

    run_ok(Action::Install, "20.11.1");
    run_ok(Action::Install, "22.1.0");
    // The older of the two versions is chosen, so a default_id that simply took the newest would
    // fail below.
    run_ok(Action::SetDefault, "20.11.1");
    EXPECT_EQ(nvm->default_id(nvm->installed()), "v20.11.1");
    run_ok(Action::Uninstall, "22.1.0");
    EXPECT_EQ(ids(nvm->installed()), std::vector<std::string>{"v20.11.1"});

    auto calls = h.calls_of("nvm");
    // Four, not five: the command built first was only looked at and never run.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"install", "20.11.1"}));
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"alias", "default", "20.11.1"}));
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"uninstall", "22.1.0"}));
    for (const auto& c : calls) {
        EXPECT_EQ(c.cwd, h.home().string());
        EXPECT_EQ(c.env, (std::map<std::string, std::string>{
                             {"NO_COLOR", "1"}, {"TERM", "dumb"}, {"NVM_DIR", (h.home() / ".nvm").string()}}));
    }
    // nvm.sh is sourced without switching versions.
    auto sourced = h.calls_of("nvm.sh");
    ASSERT_EQ(sourced.size(), 4u);
    EXPECT_EQ(sourced[0].args, std::vector<std::string>{"--no-use"});

    // Even a text that never passes the version check stays data: bash hands it to nvm as it is.
    h.clear_calls();
    run_ok(Action::Install, "1\"; touch pwned; \"$(touch pwned2)");
    // Commands run in the home folder, so a `touch` that did get executed would leave its file
    // there.
    EXPECT_FALSE(fs::exists(h.home() / "pwned"));
    EXPECT_FALSE(fs::exists(h.home() / "pwned2"));
    ASSERT_EQ(h.calls_of("nvm").size(), 1u);
    EXPECT_EQ(h.calls_of("nvm")[0].args[1], "1\"; touch pwned; \"$(touch pwned2)");

    auto refused = nvm->command(Action::InstallManager, "20");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Internal);
}

TEST(NvmPaths, ManagesLoadedAndPins) {
    FakeHome h;
    auto nvm = nvm_with(h, {"v20.11.1"});
    auto node = h.home() / ".nvm/versions/node/v20.11.1/bin";
    EXPECT_TRUE(nvm->manages(node / "node"));
    // Only what lies under versions/node counts as an nvm runtime; nvm's own files in the same
    // folder do not, and neither does having ~/.nvm itself on PATH.
    EXPECT_FALSE(nvm->manages(h.home() / ".nvm/nvm.sh"));
    EXPECT_FALSE(nvm->manages("/usr/bin/node"));
    EXPECT_TRUE(nvm->loaded(h.probe({}, {}, {"/usr/bin", node.string()})));
    EXPECT_FALSE(nvm->loaded(h.probe({}, {}, {"/usr/bin", (h.home() / ".nvm").string()})));
    EXPECT_EQ(nvm->project_file(), ".nvmrc");
    EXPECT_EQ(nvm->project_content("20.11.1"), "20.11.1\n");
    // There is no command for a pin: the file name and content above are all it takes.
    EXPECT_EQ(nvm->project_command(h.home(), "20"), std::nullopt);
    EXPECT_TRUE(nvm->path_dirs().empty());
    EXPECT_FALSE(nvm->free_input());
    run::SystemRunner runner;
    EXPECT_FALSE(nvm->channel_updates(runner).has_value());
    EXPECT_FALSE(nvm->update_in_place("v20.11.1").has_value());
    EXPECT_EQ(nvm->init_lines(), (std::vector<std::string>{"export NVM_DIR=\"$HOME/.nvm\"",
                                                           "[ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\""}));
}
