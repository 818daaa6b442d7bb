/*
 * Drives the rustup adapter against a throwaway home folder in which a fake rustup is installed. A
 * probe hands detection its environment variables, the programs found on PATH and the PATH
 * folders; the object that comes back is then asked for toolchains, the default, updates, commands
 * and pin texts. Commands go through a real runner, and the fake home records their arguments,
 * folder and environment for exact comparison. Toolchain folders, settings and prepared answers
 * must be in place before the call that reads them.
 */
#include "bl_runtimes/rustup.hpp"

#include <gtest/gtest.h>

#include "fake_home.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;

namespace {

// Carries its own leading dash, so a short name plus this gives a full id: "stable" becomes
// "stable-x86_64-unknown-linux-gnu".
constexpr const char* triple = "-x86_64-unknown-linux-gnu";

// rustup on PATH as the login shell finds it, with these toolchains (given by their short names).
std::shared_ptr<const Rustup> rustup_with(const FakeHome& h, const std::vector<std::string>& toolchains) {
    auto bin = h.home() / ".cargo/bin/rustup";
    h.install("rustup", bin);
    // The bin/rustc file is what makes a folder count as a toolchain; a folder without it is
    // passed over by installed().
    for (const auto& t : toolchains) write_file(h.home() / ".rustup/toolchains" / (t + triple) / "bin/rustc", "rustc");
    // No environment variables are given, so the default folders .cargo and .rustup under the fake
    // home apply. The second argument maps a program to its path and its version line.
    auto rustup = Rustup::detect(h.probe({}, {{"rustup", {bin.string(), "rustup 1.27.1 (54dd3d00f 2024-04-24)"}}}));
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_NE(rustup, nullptr);
    return rustup;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> versions(const std::vector<Installed>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.version);
    return out;
}

}  // namespace

TEST(RustupDetect, OnPathOrInCargosFolder) {
    FakeHome h;
    auto cargo = h.root() / "cargo";
    h.install("rustup", cargo / "bin/rustup");
    // The version is cut out of the whole version line: "rustup 1.27.1 (54dd3d00f 2024-04-24)"
    // gives "1.27.1".
    auto on_path = Rustup::detect(h.probe({}, {{"rustup", {"/opt/rustup", "rustup 1.27.1 (54dd3d00f 2024-04-24)"}}}));
    ASSERT_NE(on_path, nullptr);
    EXPECT_EQ(on_path->version(), "1.27.1");
    // A built command shows which binary detection settled on, here the one the PATH lookup gave.
    auto cmd = on_path->update_in_place("stable");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program, "/opt/rustup");

    // Nothing is on PATH this time, so rustup is found through CARGO_HOME. The version is then
    // unknown, since no version line came with it.
    auto fixed = Rustup::detect(h.probe({{"CARGO_HOME", cargo.string()}, {"RUSTUP_HOME", ""}}));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->version(), std::nullopt);
    EXPECT_EQ(fixed->path_dirs(), std::vector<fs::path>{cargo / "bin"});
    auto fixed_cmd = fixed->update_in_place("stable");
    EXPECT_EQ(fixed_cmd->program, (cargo / "bin/rustup").string());
    using Env = std::vector<std::pair<std::string, std::string>>;
    // The non-empty CARGO_HOME is handed on to the command, while an empty RUSTUP_HOME counts as
    // unset and is left out.
    EXPECT_EQ(fixed_cmd->environment, (Env{{"CARGO_HOME", cargo.string()}}));
    EXPECT_EQ(fixed_cmd->cwd, h.home());

    // The binary still lies in the cargo folder, but without CARGO_HOME nothing points there, and
    // the home's default folder has none.
    EXPECT_EQ(Rustup::detect(h.probe()), nullptr);
}

TEST(RustupInstalled, ChannelsFirstThenVersionsNewestFirst) {
    FakeHome h;
    auto rustup = rustup_with(
        h, {"1.75.0", "nightly", "stable", "1.79.0", "beta", "beta-2024-05-01", "nightly-2024-05-01"});
    // Looks like a toolchain by name but has no bin/rustc, so it must be missing from the list
    // below.
    fs::create_directories(h.home() / ".rustup/toolchains/broken-x86_64-unknown-linux-gnu/lib");
    // A dated nightly does count as a channel and comes before plain nightly. The dated beta leads
    // the versions because its first number, 2024, is greater than the 1 of 1.79.0.
    auto list = rustup->installed();
    // A dated beta is no channel: it sorts among the versions, by its date's numbers.
    EXPECT_EQ(versions(list), (std::vector<std::string>{"stable", "beta", "nightly-2024-05-01", "nightly",
                                                        "beta-2024-05-01", "1.79.0", "1.75.0"}));
    EXPECT_EQ(list[0].id, std::string("stable") + triple);
    EXPECT_EQ(list[0].path,
              (h.home() / ".rustup/toolchains" / (std::string("stable") + triple) / "bin/rustc").string());

    FakeHome none;
    EXPECT_TRUE(rustup_with(none, {})->installed().empty());
}

TEST(RustupShortName, Table) {
    struct Case {
        const char* name;
        const char* short_name;
    };
    // The cut is made at the last architecture in the name, not the first:
    // "odd-aarch64-then-x86_64-unknown-linux-gnu" keeps "odd-aarch64-then". A name without a
    // platform part comes back unchanged.
    const Case cases[] = {
        {"stable-x86_64-unknown-linux-gnu", "stable"},
        {"1.79.0-aarch64-unknown-linux-gnu", "1.79.0"},
        {"nightly-2024-05-01-x86_64-unknown-linux-gnu", "nightly-2024-05-01"},
        {"stable", "stable"},
        {"odd-aarch64-then-x86_64-unknown-linux-gnu", "odd-aarch64-then"},
        {"1.80.0-riscv64gc-unknown-linux-gnu", "1.80.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(rustup::short_name(c.name), c.short_name) << c.name;
}

TEST(RustupDefault, SettingsFile) {
    FakeHome h;
    // Both toolchains exist, so a missing default in the cases below comes from the settings text.
    // "nightly" is not installed and therefore gives no id.
    auto rustup = rustup_with(h, {"stable", "1.79.0"});
    struct Case {
        // No value means that the settings file is removed, which is a different case from an
        // empty file.
        std::optional<std::string> settings;
        std::optional<std::string> id;
    };
    const std::string stable = std::string("stable") + triple;
    // The value may be a full id or a short name, quoted or bare, with CRLF endings or leading
    // blanks; a short name is matched to the installed id. Of two default_toolchain lines the
    // first counts: "nightly" is not installed, and the later "stable" is not tried.
    const Case cases[] = {
        {"default_toolchain = \"stable-x86_64-unknown-linux-gnu\"\nprofile = \"default\"\n", stable},
        {"version = \"12\"\r\ndefault_toolchain = \"stable\"\r\n", stable},
        {"  default_toolchain=1.79.0", std::string("1.79.0") + triple},
        {"default_toolchain = \"nightly\"\ndefault_toolchain = \"stable\"\n", std::nullopt},
        {"[overrides]\nprofile = \"minimal\"\n", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.settings) write_file(h.home() / ".rustup/settings.toml", *c.settings);
        else fs::remove(h.home() / ".rustup/settings.toml");
        // The same object serves all the cases, so default_id must read the settings file afresh
        // on each call instead of remembering an earlier answer.
        EXPECT_EQ(rustup->default_id(rustup->installed()), c.id) << c.settings.value_or("(no file)");
    }
}

TEST(RustupCheck, ParseLines) {
    std::vector<Installed> installed = {{std::string("stable") + triple, "stable", "", 0, false},
                                        {std::string("nightly") + triple, "nightly", "", 0, false}};
    // Two of these lines are updates; the wording is matched without regard to case. The others
    // fall out in turn: beta is not in the installed list, rustup itself is no toolchain, one is
    // up to date, one lacks the colon, one the arrow, one the new version, and the last the
    // separator.
    const std::string text =
        "stable-x86_64-unknown-linux-gnu - Update available : 1.78.0 (9b00956e5 2024-04-29) -> 1.79.0 (129f3b996 2024-06-10)\n"
        "nightly-x86_64-unknown-linux-gnu - update AVAILABLE: 1.81.0-nightly (aaa 2024-06-01) -> 1.81.0-nightly (bbb 2024-06-02)\n"
        "beta-x86_64-unknown-linux-gnu - Update available : 1.80.0-beta.1 -> 1.80.0-beta.2\n"
        "rustup - Update available : 1.27.0 -> 1.27.1\n"
        "stable-x86_64-unknown-linux-gnu - Up to date : 1.79.0\n"
        "stable-x86_64-unknown-linux-gnu - Update available 1.78.0 -> 1.79.0\n"
        "stable-x86_64-unknown-linux-gnu - Update available : 1.78.0 1.79.0\n"
        "stable-x86_64-unknown-linux-gnu - Update available : 1.78.0 ->   \n"
        "no separator here\n";
    auto updates = rustup::parse_check(text, installed);
    ASSERT_EQ(updates.size(), 2u);
    // A channel is updated in place, so the old and the new id are the same and the versions alone
    // differ.
    EXPECT_EQ(updates[0].from, installed[0].id);
    EXPECT_EQ(updates[0].to, installed[0].id);
    EXPECT_EQ(updates[0].from_version, "1.78.0");
    EXPECT_EQ(updates[0].to_version, "1.79.0");
    EXPECT_EQ(updates[1].from, installed[1].id);
    // Both sides are 1.81.0-nightly, so the date from the parentheses is added to tell them apart;
    // the commit hash is dropped. The stable versions above carry no date.
    EXPECT_EQ(updates[1].from_version, "1.81.0-nightly 2024-06-01");
    EXPECT_EQ(updates[1].to_version, "1.81.0-nightly 2024-06-02");
}

TEST(RustupCheck, ChannelUpdatesThroughTheCheck) {
    FakeHome h;
    auto rustup = rustup_with(h, {"stable", "nightly"});
    run::SystemRunner runner;
    const std::string update =
        "stable-x86_64-unknown-linux-gnu - Update available : 1.78.0 (9b00956e5 2024-04-29) -> 1.79.0 (129f3b996 2024-06-10)\n";
    const std::string current = "nightly-x86_64-unknown-linux-gnu - Up to date : 1.81.0-nightly (aaa 2024-06-01)\n";
    struct Case {
        std::string output;
        int status;
        std::optional<std::size_t> updates;  // none: the check's error
        std::string error;
    };
    // What could be read counts for more than the exit status. Status 1 with an update line still
    // gives that update, and status 1 with "Up to date" lines gives an empty list. The check fails
    // when the status is 1 and no toolchain line was understood, and the output without its
    // newline becomes the message.
    const Case cases[] = {
        {update + current + "rustup - Up to date : 1.27.1\n", 0, 1, ""},
        {update + "error: could not download nightly\n", 1, 1, ""},
        {"error: could not download the channel manifest\n", 1, std::nullopt,
         "error: could not download the channel manifest"},
        {current + "rustup - Up to date : 1.27.1\n", 1, 0, ""},
        {"", 0, 0, ""},
    };
    for (const auto& c : cases) {
        // Replaces the fake's answer for the next check, so it has to come before channel_updates.
        h.answer("rustup-check", c.output, c.status);
        auto result = rustup->channel_updates(runner);
        // The result has two layers: the outer one must hold a value in every case, and the inner
        // one is either the list of updates or the error of the check.
        ASSERT_TRUE(result.has_value()) << c.output;
        ASSERT_EQ(result->has_value(), c.updates.has_value()) << c.output;
        if (c.updates) {
            EXPECT_EQ((*result)->size(), *c.updates) << c.output;
        } else {
            EXPECT_EQ(result->error().kind, Error::Kind::Failed);
            EXPECT_EQ(result->error().message(), c.error);
        }
    }
    auto calls = h.calls_of("rustup");
    // One run per case: a check starts rustup once and does not try again after a failure.
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"check"});
}

TEST(RustupCommands, ArgumentsEnvironmentAndTheirEffect) {
    FakeHome h;
    auto rustup_home = h.root() / "rustup-home";
    auto bin = h.home() / ".cargo/bin/rustup";
    h.install("rustup", bin);
    // RUSTUP_HOME moves the toolchains out of the home folder. The empty CARGO_HOME must behave as
    // if unset, which the exact environment comparison further down confirms.
    auto rustup = Rustup::detect(h.probe({{"RUSTUP_HOME", rustup_home.string()}, {"CARGO_HOME", ""}},
                                         {{"rustup", {bin.string(), "rustup 1.27.1"}}}));
    ASSERT_NE(rustup, nullptr);
    run::SystemRunner runner;
    // An ASSERT in here leaves just the lambda, so after a failed command the test goes on with
    // the next one.
    auto run_ok = [&](const Result<run::Cmd>& cmd) {
        ASSERT_TRUE(cmd);
        auto out = runner.run(*cmd, [](const std::string&) {});
        ASSERT_TRUE(out) << out.error().message();
    };
    // The commands build on one another and their order is checked again in the recorded calls. An
    // install takes the short version, while the uninstall further down takes the full id.
    run_ok(rustup->command(Action::Install, "1.79.0"));
    run_ok(rustup->command(Action::SetDefault, "stable"));
    // default_id picks from the list it is given, so this also shows that the stable toolchain
    // exists once the default has been set, without an install command of its own.
    EXPECT_EQ(rustup->default_id(rustup->installed()), std::string("stable") + triple);
    run_ok(rustup->command(Action::Uninstall, std::string("1.79.0") + triple));
    run_ok(*rustup->update_in_place("stable"));
    EXPECT_EQ(versions(rustup->installed()), std::vector<std::string>{"stable"});

    auto calls = h.calls_of("rustup");
    ASSERT_EQ(calls.size(), 4u);
    using Args = std::vector<std::string>;
    EXPECT_EQ(calls[0].args, (Args{"toolchain", "install", "1.79.0"}));
    EXPECT_EQ(calls[1].args, (Args{"default", "stable"}));
    EXPECT_EQ(calls[2].args, (Args{"toolchain", "uninstall", std::string("1.79.0") + triple}));
    EXPECT_EQ(calls[3].args, (Args{"update", "--no-self-update", "stable"}));
    // The environment is compared whole, so any extra variable fails the test. NO_COLOR and a dumb
    // terminal ask for output without colour codes.
    for (const auto& c : calls) {
        EXPECT_EQ(c.cwd, h.home().string());
        EXPECT_EQ(c.env, (std::map<std::string, std::string>{
                             {"NO_COLOR", "1"}, {"TERM", "dumb"}, {"RUSTUP_HOME", rustup_home.string()}}));
    }

    // Installing the manager is not an action of rustup itself, so an error comes back in place of
    // a command.
    auto refused = rustup->command(Action::InstallManager, "stable");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Internal);
}

TEST(RustupChannels, FixedListPinsAndPaths) {
    FakeHome h;
    auto rustup = rustup_with(h, {"stable"});
    // Forgets what was recorded during the setup, so that the empty call list below speaks for
    // available() alone.
    h.clear_calls();
    run::SystemRunner runner;
    auto list = rustup->available(runner);
    ASSERT_TRUE(list);
    std::vector<std::string> channels;
    for (const auto& a : *list) {
        channels.push_back(a.id);
        EXPECT_EQ(a.version, a.id);
        EXPECT_EQ(a.tag, std::nullopt);
    }
    EXPECT_EQ(channels, (std::vector<std::string>{"stable", "beta", "nightly"}));
    EXPECT_TRUE(h.calls().empty());  // nothing was run

    EXPECT_TRUE(rustup->free_input());
    EXPECT_EQ(rustup->project_file(), "rust-toolchain.toml");
    // The platform part is dropped from the id, so the project file does not tie the project to
    // one architecture.
    EXPECT_EQ(rustup->project_content("stable-x86_64-unknown-linux-gnu"), "[toolchain]\nchannel = \"stable\"\n");
    EXPECT_EQ(rustup->project_content("1.79.0"), "[toolchain]\nchannel = \"1.79.0\"\n");
    // Pinning is done by writing the project file, so there is no command to run for it.
    EXPECT_EQ(rustup->project_command(h.home(), "stable"), std::nullopt);
    auto cargo_bin = h.home() / ".cargo/bin";
    // Both the binaries in cargo's folder and those inside a toolchain belong to rustup; the
    // system's rustc does not.
    EXPECT_TRUE(rustup->manages(cargo_bin / "rustc"));
    EXPECT_TRUE(rustup->manages(h.home() / ".rustup/toolchains/stable/bin/rustc"));
    EXPECT_FALSE(rustup->manages("/usr/bin/rustc"));
    // Whole folders are compared: a trailing slash makes no difference, but a folder below cargo's
    // bin does not count.
    EXPECT_TRUE(rustup->loaded(h.probe({}, {}, {"/usr/bin", cargo_bin.string() + "/"})));
    EXPECT_FALSE(rustup->loaded(h.probe({}, {}, {"/usr/bin", (cargo_bin / "sub").string()})));
    // The -s test makes the line do nothing in a shell where the env file is missing or empty.
    EXPECT_EQ(rustup->init_lines(), std::vector<std::string>{"[ -s \"$HOME/.cargo/env\" ] && . \"$HOME/.cargo/env\""});
}

TEST(RustupPin, ChangesOnlyTheChannel) {
    FakeHome h;
    auto rustup = rustup_with(h, {"stable"});
    struct Case {
        const char* name;
        const char* current;
        const char* pinned;
    };
    // Just the value changes: a comment behind it stays, and single quotes become double. A
    // missing channel line goes directly under the header with a plain newline, even in a CRLF
    // file, and a header or comment without a final newline gets one first.
    const Case cases[] = {
        {"no file yet", "", "[toolchain]\nchannel = \"nightly\"\n"},
        {"components, targets, comments and order kept",
         "# the project's toolchain\n[toolchain]\nchannel = \"1.70\"  # MSRV\ncomponents = [\"rustfmt\", \"clippy\"]\n"
         "targets = [\n  \"wasm32-unknown-unknown\", # the web build\n]\nprofile = 'minimal'\n",
         "# the project's toolchain\n[toolchain]\nchannel = \"nightly\"  # MSRV\ncomponents = [\"rustfmt\", \"clippy\"]\n"
         "targets = [\n  \"wasm32-unknown-unknown\", # the web build\n]\nprofile = 'minimal'\n"},
        {"a table without a channel gets one first", "[toolchain]\r\ncomponents = [\"rust-src\"]\r\n",
         "[toolchain]\r\nchannel = \"nightly\"\ncomponents = [\"rust-src\"]\r\n"},
        {"a header on the last line", "[toolchain]", "[toolchain]\nchannel = \"nightly\"\n"},
        {"a channel key of another table is not ours", "[other]\nchannel = \"x\"\n[toolchain]\nchannel = 'stable'\n",
         "[other]\nchannel = \"x\"\n[toolchain]\nchannel = \"nightly\"\n"},
        {"no toolchain table", "# nothing yet", "# nothing yet\n[toolchain]\nchannel = \"nightly\"\n"},
    };
    for (const auto& c : cases) {
        auto pinned = rustup->project_edit("nightly-x86_64-unknown-linux-gnu", c.current);
        ASSERT_TRUE(pinned) << c.name;
        EXPECT_EQ(*pinned, c.pinned) << c.name;
    }
    // In turn: an open header, an open string, an open array, a line that is no key and value, and
    // text after a value. Each gives an error and no new text.
    for (const char* unreadable :
         {"[toolchain\nchannel = \"1.70\"\n", "[toolchain]\nchannel = \"1.70\n",
          "[toolchain]\ncomponents = [\"rustfmt\"\n", "just words\n", "[toolchain]\nchannel = \"1.70\" trailing\n"}) {
        auto pinned = rustup->project_edit("nightly", unreadable);
        ASSERT_FALSE(pinned) << unreadable;
        EXPECT_EQ(
            pinned.error().message(),
            "rust-toolchain.toml cannot be read as TOML, so it was left as it is: mend it or remove it, then pin again.");
    }
}
