/*
 * Drives the runtimes commands through the dispatcher and checks their replies as JSON text, along
 * with what they leave on disk. The fixture builds an app, a database and its state under a
 * temporary home, and each test arranges files or canned manager answers there before it calls a
 * command by name. A version change only starts a job, so its outcome is read by polling the job
 * command until it stops running. Tests whose reply comes later than the call build the framework
 * call themselves and collect the reply through a callback.
 */
#include "brimlatch_lib/commands/runtimes.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/db.hpp"
#include "bl_runtimes/shellrc.hpp"
#include "command_harness.hpp"
#include "fake_home.hpp"
#include "framework/folder_picker.hpp"
#include "framework/main_thread.hpp"
#include "framework/testing.hpp"
#include "support/testing/eventually.hpp"

namespace {

using namespace brimlatch_lib;
using bl_runtimes::testing::FakeHome;
using bl_runtimes::testing::write_file;
using support::json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts with a dash, so "stable" + triple gives "stable-x86_64-unknown-linux-gnu". The toolchain
// folder, the default in settings.toml and the check's output must all carry this same name.
constexpr const char* triple = "-x86_64-unknown-linux-gnu";

// The program's commands over a temporary home whose login shell is real bash and whose managers are the fakes.
struct Runtimes : ::testing::Test {
    // Declared first, so it is destroyed last: the app, the state and the commands working below
    // its root go before it.
    FakeHome home;
    std::unique_ptr<framework::App> app;
    std::shared_ptr<state::AppState> state;
    std::unique_ptr<harness::Commands> commands;

    void SetUp() override {
        fs::path data = home.root() / "data";
        fs::create_directories(data);
        app = harness::bare_app(data);
        // Static, so the module's address stays valid after SetUp returns, while the array of
        // pointers to it ends here.
        static const bl_clipboard::ClipboardModule module;
        const bl_core::Module* const modules[] = {&module};
        auto db = bl_core::Db::open(data / "test.db", modules);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // state, and the result is not dereferenced below.
        ASSERT_TRUE(db.has_value());
        state = harness::app_state(*app, std::move(*db), data, "device");
        app->manage(state);
        commands = std::make_unique<harness::Commands>(*app);
        commands::runtimes::register_commands(commands->dispatcher());
        // The login shell of the probe says when it ran.
        write_file(home.home() / ".bash_profile", "touch \"$HOME/probed\"\n");
    }
    // Returns a reply that is itself a JSON string without its quotes and any other reply as JSON
    // text, so a test can compare the whole envelope at once.
    std::string call(const std::string& cmd, const Json& args = Json::object()) {
        auto reply = commands->call(cmd, args);
        return reply.is_string() ? reply.get<std::string>() : reply.dump();
    }
    // Gives the content without the "ok" envelope, so a test can index scan["runtimes"] directly.
    Json value(const std::string& cmd, const Json& args = Json::object()) { return commands->value(cmd, args); }
    // Polls for at most 30 seconds. On a timeout the assertion leaves only this helper: the
    // calling test is marked as failed but carries on.
    void wait_job_end() {
        ASSERT_TRUE(support::testing::eventually(
            [&] {
                // The job is null until a first one has been accepted, hence the object check
                // before the key is read.
                auto j = value("runtimes_job");
                return j.is_object() && j["running"] == false;
            },
            support::testing::within(30s)));
    }
};

// The file "probed", which the login profile touches, is the witness: it must be missing after the
// job and cancel commands and present after the scan.
TEST_F(Runtimes, NoLoginShellRunsBeforeTheFirstCommandThatNeedsIt) {
    EXPECT_EQ(call("runtimes_job"), R"({"ok":true,"value":null})");
    EXPECT_EQ(call("runtimes_cancel"), R"({"ok":true,"value":null})");
    EXPECT_EQ(call("runtimes_job"), R"({"ok":true,"value":null})") << "a cancel without a job changes nothing";
    EXPECT_FALSE(fs::exists(home.home() / "probed"));
    auto scan = value("runtimes_scan", {{"force", false}});
    // This test installs no manager, so the nine entries do not depend on one being found.
    EXPECT_EQ(scan["runtimes"].size(), 9u);
    EXPECT_EQ(scan["probeTimedOut"], false);
    // The profile written in SetUp only touches a file and does not source ~/.bashrc, and a bash
    // login shell does not read that file by itself. The scan names the profile responsible.
    EXPECT_EQ(scan["loginSkipsRc"], (home.home() / ".bash_profile").string()) << "it never reads ~/.bashrc";
    EXPECT_TRUE(fs::exists(home.home() / "probed"));
}

// The cases share one home and run in table order, and the later ones depend on what the earlier
// ones wrote.
TEST_F(Runtimes, EdgeCasesThroughTheDispatcher) {
    const fs::path project = home.root() / "project";
    fs::create_directories(project);
    // rustup with a stable toolchain and an update in its check; mise with an installed go.
    home.install("rustup", home.home() / ".cargo/bin/rustup");
    write_file(home.home() / ".rustup/toolchains" / (std::string("stable") + triple) / "bin/rustc", "rustc");
    write_file(home.home() / ".rustup/settings.toml", std::string("default_toolchain = \"stable") + triple + "\"\n");
    // The version after the arrow becomes "toVersion" (1.79.0), while "from" and "to" both stay
    // the toolchain's name, since a channel is updated in place.
    home.answer("rustup-check",
                std::string("stable") + triple +
                    " - Update available : 1.78.0 (9b00956e5 2024-04-29) -> 1.79.0 (129f3b996 2024-06-10)\n");
    home.install("mise", home.home() / ".local/bin/mise");
    write_file(home.home() / ".local/share/mise/installs/go/1.22.5/bin/go", "x");
    // With 1.22.5 installed, this list makes 1.22.7 the update that the go entry must offer.
    home.answer("mise-ls-remote-go", "1.22.5\n1.22.7\n");
    // Longer than what the command returns: the case below expects exactly 2000 of these 5000
    // characters.
    write_file(project / "mise.toml", std::string(5000, 'p'));
    write_file(home.home() / ".bashrc", "alias ll='ls -l'\n");
    // A cloned project's pins: one a named pipe nobody writes to, one a link to a file of the user's own.
    fs::create_directories(project / "pipe");
    // Opening a pipe for reading normally blocks until a writer appears, so a plain open would
    // hang the command. The reply must come back with null content instead.
    ASSERT_EQ(::mkfifo((project / "pipe" / "mise.toml").c_str(), 0600), 0);
    write_file(home.home() / "secret.txt", "the user's secret");
    fs::create_directories(project / "linked");
    // The link's target is readable, so only a check on the link itself can give the null content
    // expected below.
    fs::create_symlink(home.home() / "secret.txt", project / "linked" / "mise.toml");

    struct Case {
        std::string name;
        std::string cmd;
        Json args;
        std::string expect;
    };  // expect: a regex
    // Order matters from the first start-up preview on: that preview and the first undo need a
    // .bashrc without a block, the apply writes one, the next preview finds it, and the last undo
    // removes it.
    const Case cases[] = {
        {"capital action",
         "runtimes_run",
         {{"lang", "go"}, {"action", "Install"}, {"version", "1.23.0"}},
         R"(\{"ok":false,"error":\{"code":"invalid","message":"unknown action Install"\}\})"},
        {"empty action",
         "runtimes_run",
         {{"lang", "go"}, {"action", ""}, {"version", "1.23.0"}},
         R"(\{"ok":false,"error":\{"code":"invalid","message":"unknown action "\}\})"},
        {"manager install with mise",
         "runtimes_run",
         {{"lang", "go"}, {"action", "install_manager"}, {"version", ""}},
         R"(\{"ok":false,"error":\{"code":"invalid","message":"mise is already installed"\}\})"},
        {"bad version",
         "runtimes_run",
         {{"lang", "go"}, {"action", "install"}, {"version", "1; rm -rf ~"}},
         R"(\{"ok":false,"error":\{"code":"invalid",.*)"},
        {"no manager",
         "runtimes_project_get",
         {{"dir", project.string()}, {"lang", "cobol"}},
         R"(\{"ok":false,"error":\{"code":"unsupported",.*)"},
        {"missing argument",
         "runtimes_run",
         {{"lang", "go"}, {"action", "install"}},
         R"(\{"ok":false,"error":"invalid args `version` for command `runtimes_run`: .*"\})"},
        {"rustup from its check alone, go from its list", "runtimes_updates", Json::object(),
         R"(\{"ok":true,"value":\[\{"lang":"rust","from":"stable-x86_64-unknown-linux-gnu","fromVersion":"[^"]*","to":"stable-x86_64-unknown-linux-gnu","toVersion":"1.79.0"\},\{"lang":"go","from":"1.22.5","fromVersion":"1.22.5","to":"1.22.7","toVersion":"1.22.7"\}\]\})"},
        {"pin of 5000 characters",
         "runtimes_project_get",
         {{"dir", project.string()}, {"lang", "go"}},
         R"(\{"ok":true,"value":\{"file":".*/project/mise.toml","content":"p{2000}"\}\})"},
        {"no pin",
         "runtimes_project_get",
         {{"dir", (project / "sub").string()}, {"lang", "go"}},
         R"(\{"ok":true,"value":\{"file":".*/project/sub/mise.toml","content":null\}\})"},
        {"a pipe for a pin",
         "runtimes_project_get",
         {{"dir", (project / "pipe").string()}, {"lang", "go"}},
         R"(\{"ok":true,"value":\{"file":".*/project/pipe/mise.toml","content":null\}\})"},
        {"a link for a pin",
         "runtimes_project_get",
         {{"dir", (project / "linked").string()}, {"lang", "go"}},
         R"(\{"ok":true,"value":\{"file":".*/project/linked/mise.toml","content":null\}\})"},
        {"pin into a missing folder",
         "runtimes_project_set",
         {{"dir", (project / "gone").string()}, {"lang", "go"}, {"version", "1.22.5"}},
         R"(\{"ok":false,"error":\{"code":"invalid",.*)"},
        {"fix preview without a start-up block",
         "runtimes_shell_fix",
         {{"lang", "rust"}},
         R"(\{"ok":true,"value":\{"kind":"rc","file":".*/home/.bashrc","lines":\[".+"\],"current":\[\]\}\})"},
        {"undo without a block", "runtimes_shell_undo", Json::object(), R"(\{"ok":true,"value":false\})"},
        {"apply stamps its backup in seconds",
         "runtimes_shell_apply",
         {{"lang", "rust"}},
         R"(\{"ok":true,"value":\{"file":".*/home/.bashrc","backup":".*/home/.bashrc.brimlatch-bak-[0-9]{10}"\}\})"},
        {"fix preview with every line in the block",
         "runtimes_shell_fix",
         {{"lang", "rust"}},
         R"(\{"ok":true,"value":\{"kind":"rc","file":"[^"]*","lines":(\[(?:"(?:[^"\\]|\\.)*",?)+\]),"current":\1\}\})"},
        {"undo removes the block", "runtimes_shell_undo", Json::object(), R"(\{"ok":true,"value":true\})"},
        {"hook state", "runtimes_auto_apply", Json::object(),
         R"(\{"ok":true,"value":\{"on":false,"file":".*/.bashrc","line":".*hook.sh.*","script":".*/brimlatch/shell/hook.sh"\}\})"},
    };
    for (const auto& c : cases) {
        auto got = call(c.cmd, c.args);
        // The pattern must match the whole reply, so a trailing .* is what leaves an error message
        // open. In the second preview, \1 demands that "current" repeats the "lines" array
        // exactly.
        EXPECT_TRUE(std::regex_match(got, std::regex(c.expect))) << c.name << "\n  got " << got;
    }
    // A start marker the user's own lines follow with no end marker: the preview shows none of them as ours.
    const auto rc = home.home() / ".bashrc";
    const std::string unfinished = std::string(bl_runtimes::shellrc::start_marker) + "\nalias ll='ls -l'\n";
    // Replaces the whole file the cases left behind, so the lone start marker is the only one in
    // it.
    write_file(rc, unfinished);
    EXPECT_EQ(call("runtimes_shell_fix", {{"lang", "rust"}}),
              R"({"ok":false,"error":{"code":"invalid","message":"the Brimlatch block in )" + rc.string() +
                  R"( has no end marker"}})");
    // Even a preview that fails must leave the user's file as it was, byte for byte.
    EXPECT_EQ(bl_runtimes::testing::read_file(rc), unfinished);
    // A named pipe at the start-up file is refused at once, in words that say what stands there.
    fs::remove(rc);
    // mkfifo fails when the path exists, so the regular file has to be removed first.
    ASSERT_EQ(::mkfifo(rc.c_str(), 0600), 0);
    const std::string piped = call("runtimes_set_auto_apply", {{"on", true}});
    EXPECT_TRUE(std::regex_match(
        piped, std::regex(R"(\{"ok":false,"error":\{"code":"[a-z]+","message":"~/.bashrc is not a regular file"\}\})")))
        << piped;
    fs::remove(rc);
    EXPECT_EQ(call("runtimes_job"), R"({"ok":true,"value":null})") << "no case started a job";
    // The refused pin must not have created the missing folder on its way.
    EXPECT_FALSE(fs::exists(project / "gone"));
}

TEST_F(Runtimes, AManagerInstallStartsAJobWhenMiseIsAbsent) {
    // The installer's downloads fail at once here instead of reaching the release site.
    write_file(home.root() / "bin/curl", "#!/bin/sh\necho 'curl: (6) Could not resolve host' >&2\nexit 6\n");
    // The lookup along PATH passes over a file without the execute bit and would go on to the real
    // curl.
    fs::permissions(home.root() / "bin/curl", fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string path = std::getenv("PATH");
    setenv("PATH", ((home.root() / "bin").string() + ":" + path).c_str(), 1);
    // The null reply only says that the job was accepted. The failed download shows up later, in
    // the job's "error".
    EXPECT_EQ(call("runtimes_run", {{"lang", "go"}, {"action", "install_manager"}, {"version", ""}}),
              R"({"ok":true,"value":null})");
    wait_job_end();
    auto job = value("runtimes_job");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(job["action"], "install_manager");
    EXPECT_EQ(job["version"], "");
    EXPECT_TRUE(job["error"].is_string()) << job.dump();
    EXPECT_EQ(call("runtimes_run", {{"lang", "go"}, {"action", "install_manager"}, {"version", ""}}),
              R"({"ok":true,"value":null})")
        << "a finished job does not refuse the next";
    wait_job_end();
}

// Holds one command on the pool and shows that another still gets its answer meanwhile.
TEST_F(Runtimes, AMainThreadCommandAnswersWhileAPinWaitsOnThePool) {
    home.install("mise", home.home() / ".local/bin/mise");
    const fs::path project = home.root() / "project";
    fs::create_directories(project);
    const fs::path hold = fs::path(std::getenv("BL_FAKE_DIR")) / "hold";
    write_file(hold, "");
    // Shared with the reply callback, which may run on another thread and could outlive this scope
    // if an assertion ends the test early.
    auto replies = std::make_shared<support::Channel<Json>>();
    // Built by hand because the fixture's call returns the reply itself, and this reply cannot
    // come before the hold is removed.
    framework::Call pin{"runtimes_project_set",
                        Json{{"dir", project.string()}, {"lang", "go"}, {"version", "1.22.5"}},
                        "main",
                        framework::Reply([replies](Json r) { replies->send(std::move(r)); }),
                        {}};
    ASSERT_TRUE(commands->dispatcher().command_handler(pin));
    // The pin command runs: mise's "use" waits on the hold.
    ASSERT_TRUE(
        support::testing::eventually([&] { return !home.calls_of("mise").empty(); }, support::testing::within(20s)));
    // The recorded mise call above proves that the pin has really begun, so this answer is given
    // while it waits.
    EXPECT_EQ(call("runtimes_job"), R"({"ok":true,"value":null})");
    EXPECT_FALSE(replies->try_recv().has_value()) << "the pin is still waiting";
    fs::remove(hold);
    auto got = replies->recv_until(std::chrono::steady_clock::now() + 30s);
    // The result is a variant that need not hold a reply, and std::get would throw on another
    // alternative, so this is checked first.
    ASSERT_TRUE(std::holds_alternative<Json>(got));
    const Json expected = {{"ok", true}, {"value", (project / "mise.toml").string()}};
    EXPECT_EQ(std::get<Json>(got).dump(), expected.dump());
}

TEST_F(Runtimes, TheFolderPickerClosedWithoutAChoiceAnswersNull) {
    app->plugins().folder_picker = std::make_shared<framework::GtkFolderPicker>();
    std::optional<Json> reply;
    // The callback passes the reply on to the main thread, so "reply" is written by the same loop
    // that the waits below pump and needs no lock.
    framework::Call pick{"runtimes_pick_folder",
                         Json::object(),
                         "main",
                         framework::Reply([&reply](Json r) { framework::queue_on_main([&reply, r] { reply = r; }); }),
                         {}};
    ASSERT_TRUE(commands->dispatcher().command_handler(pick));
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(framework::testing::pump_until([&] {
        // The caller owns the returned list but not the windows in it, so only the list is freed.
        // Hidden dialogs are passed over, as they are not the one just opened.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l != nullptr; l = l->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                dialog = GTK_WIDGET(l->data);
        g_list_free(all);
        return dialog != nullptr;
    }));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // Asks the dialog to close as its title bar would, without any button response. That counts as
    // no choice, so the command answers null and not an error.
    gtk_window_close(GTK_WINDOW(dialog));
    ASSERT_TRUE(framework::testing::pump_until([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->dump(), R"({"ok":true,"value":null})");
}

// A file URI counts as local with an empty host or "localhost", and its escapes are decoded:
// "my%20project" becomes "my project". Another host, another scheme or a bare path without a
// scheme gives no path.
TEST(FolderPickerLocation, OnlyFilesOfThisMachine) {
    struct Case {
        std::string uri;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///home/ana/my%20project", "/home/ana/my project"},
        {"file://localhost/srv/app", "/srv/app"},
        {"file://fileserver/srv/app", std::nullopt},
        {"sftp://host/srv/app", std::nullopt},
        {"/home/ana", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = framework::local_path_of(c.uri);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path) << c.uri;
    }
}

}  // namespace
