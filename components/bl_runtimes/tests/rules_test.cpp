/*
 * Checks the small rules that the language managers build on: ordering, validating and grouping
 * versions, writing and comparing paths, measuring folders, and the JSON form of the records. Most
 * tests run a table of inputs through one function and name the failing row in the message. They
 * share no state, so each can be changed alone. The JSON and language-table tests pin exact text
 * and order, so a new field or language shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "bl_runtimes/env.hpp"
#include "bl_runtimes/lang.hpp"
#include "bl_runtimes/paths.hpp"
#include "bl_runtimes/records.hpp"
#include "bl_runtimes/version.hpp"
#include "support/temp_dir.hpp"

using namespace bl_runtimes;
using Key = std::vector<std::uint64_t>;

TEST(VersionKey, Table) {
    struct Case {
        std::string text;
        Key key;
    };
    // Each run of digits becomes one number and everything else only separates, so "3.12.0rc1"
    // gives 3, 12, 0, 1. A run too large for 64 bits becomes 0, while 18446744073709551615, the
    // largest that fits, is kept. Text without digits gives an empty key.
    const Case cases[] = {
        {"v18.17.0", {18, 17, 0}},
        {"vv1", {1}},
        {"3.12.0rc1", {3, 12, 0, 1}},
        {"1.2.3-beta.4", {1, 2, 3, 4}},
        {"stable", {}},
        {"latest", {}},
        {"", {}},
        {"12345678901234567890123.1", {0, 1}},
        {"18446744073709551615", {18446744073709551615ull}},
        {"lts/iron", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(version_key(c.text), c.key) << c.text;
}

TEST(VersionKey, ShorterPrefixSortsFirst) {
    EXPECT_LT(version_key("20.11"), version_key("20.11.1"));
    // Keys compare number by number, so 9 comes before 10; compared as text, "1.10" would come
    // first.
    EXPECT_LT(version_key("1.9.9"), version_key("1.10"));
    // An empty key sorts before every other, so names such as "stable" come below even version 0.
    EXPECT_LT(version_key("stable"), version_key("0"));
}

TEST(ValidateVersion, Table) {
    // Eighty characters is the longest version accepted; the table also tries 81.
    const std::string eighty(80, '7');
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // A version may hold '/', '@', '+', '_' and '-', but may not start with '-' or '@', hold two
    // dots in a row, or contain spaces, shell characters or non-ASCII letters. The message escapes
    // quotes, backslashes and newlines and leaves UTF-8 bytes as they are. The literal with \xa9
    // is split because a hex escape would otherwise take in the "1" after it.
    const Case cases[] = {
        {"lts/iron", {}},
        {"3.12.0", {}},
        {"1.79.0-x86_64", {}},
        {"node@20+build_1", {}},
        {eighty, {}},
        {eighty + "7", "\"" + eighty + "7\" is not a version"},
        {"", "\"\" is not a version"},
        {"-1", "\"-1\" is not a version"},
        {"@1", "\"@1\" is not a version"},
        {"1..2", "\"1..2\" is not a version"},
        {"1 2", "\"1 2\" is not a version"},
        {"1;rm", "\"1;rm\" is not a version"},
        {"1$(x)", "\"1$(x)\" is not a version"},
        {"1\"\\\n", "\"1\\\"\\\\\\n\" is not a version"},
        {"\xc3\xa9"
         "1",
         "\"\xc3\xa9"
         "1\" is not a version"},
    };
    for (const auto& c : cases) {
        auto r = validate_version(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.text;
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, Error::Kind::Invalid) << c.text;
        EXPECT_EQ(r.error().message(), *c.error);
    }
}

TEST(LineOf, Table) {
    struct Case {
        const char* lang;
        const char* version;
        const char* line;
    };
    // How many numbers make a release line depends on the language: one for node, java and deno,
    // two for python, go, php and unknown ones, none for rust. A version with too few numbers
    // gives an empty line, as python "3" does.
    const Case cases[] = {
        {"node", "v20.11.1", "20"},   {"node", "lts", ""},     {"java", "21.0.2", "21"},    {"deno", "1.40.2", "1"},
        {"python", "3.12.4", "3.12"}, {"python", "3", ""},     {"go", "1.22.5", "1.22"},    {"rust", "1.79.0", ""},
        {"rust", "stable", ""},       {"php", "8.3.2", "8.3"}, {"unknown", "1.2.3", "1.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(line_of(c.lang, c.version), c.line) << c.lang << " " << c.version;
}

TEST(HomeRelative, Table) {
    struct Case {
        const char* home;
        const char* path;
        const char* out;
    };
    // Only whole components match, so /home/ab is not under /home/a. The home folder itself
    // becomes "$HOME/" with a slash, an empty home changes nothing, and backslashes turn into
    // slashes.
    const Case cases[] = {
        {"/home/a", "/home/a/.nvm/nvm.sh", "$HOME/.nvm/nvm.sh"},
        {"/home/a", "/home/a", "$HOME/"},
        {"/home/a/", "/home/a//.cargo/./bin/", "$HOME/.cargo/bin"},
        {"/home/a", "/home/ab/x", "/home/ab/x"},
        {"/home/a", "/opt/x", "/opt/x"},
        {"", "/home/a/x", "/home/a/x"},
        {"/home/a", "/home/a/dir\\name", "$HOME/dir/name"},
    };
    for (const auto& c : cases) EXPECT_EQ(home_relative(c.home, c.path), c.out) << c.home << " " << c.path;
}

TEST(QuotedHomeRelative, Table) {
    struct Case {
        const char* home;
        const char* path;
        const char* out;
    };
    // The result is meant to stand inside double quotes in a shell, so quotes, dollar signs,
    // backticks and backslashes from the path are escaped, while the leading $HOME stays bare for
    // the shell to expand. The home prefix is matched on the raw path, which is why a home of
    // "/home/$a" still shortens. Backslashes are kept here, not turned into slashes.
    const Case cases[] = {
        {"/home/a", "/home/a/.nvm", "$HOME/.nvm"},
        {"/home/a", "/home/a/we \"x\" $(id) `id` \\n", "$HOME/we \\\"x\\\" \\$(id) \\`id\\` \\\\n"},
        {"/home/a", "/opt/$x/\"q\\", "/opt/\\$x/\\\"q\\\\"},
        {"/home/a", "/opt/plain dir/bin", "/opt/plain dir/bin"},
        {"/home/$a", "/home/$a/.cargo", "$HOME/.cargo"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_home_relative(c.home, c.path), c.out) << c.path;
}

TEST(LiesUnder, WholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool under;
    };
    // A folder lies under itself, and "nodejs" does not lie under "node". A path with ".." is
    // refused even where it would lead back inside, since it is not resolved.
    const Case cases[] = {
        {"/h/.nvm/versions/node/v20/bin", "/h/.nvm/versions/node", true},
        {"/h/.nvm/versions/node", "/h/.nvm/versions/node/", true},
        {"/h/.nvm/versions/nodejs/bin", "/h/.nvm/versions/node", false},
        {"/h//.nvm/./versions/node/x", "/h/.nvm/versions/node", true},
        {"/h/.nvm/../.nvm/versions/node/x", "/h/.nvm/versions/node", false},
        {"h/.nvm/versions/node/x", "/h/.nvm/versions/node", false},
        {"/h", "/h/.nvm", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lies_under(c.path, c.folder), c.under) << c.path << " " << c.folder;
}

TEST(DirSize, CountsFilesAndLinksNeverFollowingThem) {
    support::TempDir dir;
    auto root = dir / "v1";
    std::filesystem::create_directories(root / "lib" / "deep");
    std::ofstream(root / "a") << std::string(100, 'a');
    std::ofstream(root / "lib" / "deep" / "b") << std::string(20, 'b');
    auto big = dir / "big";
    std::filesystem::create_directories(big);
    std::ofstream(big / "large") << std::string(100000, 'x');
    std::filesystem::create_directory_symlink(big, root / "link");  // the link's own size is its target's length
    // The two files give 100 + 20 bytes and the link adds the length of its target path. Following
    // the link would add 100000 more, and the folders themselves count for nothing.
    EXPECT_EQ(dir_size(root), 120 + big.native().size());
    EXPECT_EQ(dir_size(dir / "missing"), 0u);
}

TEST(Records, JsonKeysInOrderWithNullsAndWholeNumbers) {
    Runtime bare;
    bare.id = "go";
    bare.name = "Go";
    // Values that are not set are written as null rather than left out, so a reader finds the same
    // keys in every record.
    EXPECT_EQ(support::json::dump(support::json::Json(bare)),
              R"({"id":"go","name":"Go","manager":null,"managerVersion":null,"active":null,"default":null,)"
              R"("installed":[],"issue":null,"freeInput":false,"projectFile":null,"installManager":null,)"
              R"("addable":false})");

    // The values are matched to the fields by position, so reordering the fields of Runtime
    // changes what this builds. The size, 2^53 + 1, is the first whole number that a double cannot
    // hold; it would come out as 9007199254740992 if it passed through one.
    Runtime full{"node",
                 "Node.js",
                 "nvm",
                 "0.39.7",
                 Active{"20.11.0", "/h/.nvm/node", true},
                 "v20.11.0",
                 {Installed{"v20.11.0", "20.11.0", "/h/.nvm/v20", (1ull << 53) + 1, true}},
                 Issue{"shadowed", "20.11.0", {"source x"}},
                 true,
                 ".nvmrc",
                 "mise",
                 true};
    EXPECT_EQ(support::json::dump(support::json::Json(full)),
              R"({"id":"node","name":"Node.js","manager":"nvm","managerVersion":"0.39.7",)"
              R"("active":{"version":"20.11.0","path":"/h/.nvm/node","managed":true},"default":"v20.11.0",)"
              R"("installed":[{"id":"v20.11.0","version":"20.11.0","path":"/h/.nvm/v20",)"
              R"("bytes":9007199254740993,"isDefault":true}],)"
              R"("issue":{"kind":"shadowed","expected":"20.11.0","fix":["source x"]},"freeInput":true,)"
              R"("projectFile":".nvmrc","installManager":"mise","addable":true})");

    EXPECT_EQ(support::json::dump(support::json::Json(Available{"3.12.4", "3.12.4", std::nullopt, "3.12", true})),
              R"({"id":"3.12.4","version":"3.12.4","tag":null,"line":"3.12","installed":true})");
}

TEST(Langs, TableOrderAndExecutables) {
    std::string ids;
    for (const auto& l : LANGS) ids += std::string(l.id) + " ";
    EXPECT_EQ(ids, "node python rust go java ruby deno bun php ");
    // Python has two executables, and python3 must come first. The size is asserted before the
    // elements are indexed.
    ASSERT_EQ(LANGS[1].executables.size(), 2u);
    EXPECT_EQ(LANGS[1].executables[0], "python3");
    EXPECT_EQ(LANGS[1].executables[1], "python");
    EXPECT_EQ(LANGS[2].executables[0], "rustc");
    EXPECT_EQ(LANGS[0].name, "Node.js");
}

TEST(ShellEnv, OnlySetNonEmptyVariablesInTheGivenOrder) {
    probe::Probe p;
    p.vars = {{"NVM_DIR", "/n"}, {"CARGO_HOME", ""}, {"RUSTUP_HOME", "/r"}};
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The order follows the list passed in, not the map's alphabetical order, so RUSTUP_HOME comes
    // before NVM_DIR. CARGO_HOME is empty and MISSING is absent, and both are left out.
    EXPECT_EQ(shell_env(p, {"RUSTUP_HOME", "CARGO_HOME", "MISSING", "NVM_DIR"}),
              (Pairs{{"RUSTUP_HOME", "/r"}, {"NVM_DIR", "/n"}}));
}
