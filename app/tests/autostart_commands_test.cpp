#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "brimlatch_lib/commands/registry.hpp"
#include "command_harness.hpp"
#include "framework/autostart.hpp"
#include "log_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brimlatch_lib;
using support::json::Json;

// A blank and a double quote in both the program's path and the config folder: each breaks a naive Exec line.
struct AutostartCommands : ::testing::Test {
    support::TempDir dir;
    fs::path config = dir / "my \"config\"";
    fs::path program = dir / "opt" / "bl \"dev\" build" / "brimlatch";
    std::optional<std::string> old_config;
    std::unique_ptr<framework::App> app = harness::bare_app(dir / "data");
    harness::Commands commands{*app};

    void SetUp() override {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config = old;
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        app->plugins().autostart = std::make_shared<framework::DesktopAutostart>(
            "dev.brimlatch.app", "Brimlatch", program, std::vector<std::string>{"--background"});
        commands::register_all(commands.dispatcher());
    }
    void TearDown() override {
        if (old_config) ::setenv("XDG_CONFIG_HOME", old_config->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }

    std::string call(const std::string& cmd, const std::string& args = "{}") { return commands.call_text(cmd, args); }
    fs::path entry() const { return config / "autostart" / "dev.brimlatch.app.desktop"; }
};

// The entry's Exec split into words as GIO splits it when the session starts the entry at login: the key file's
// escapes undone, then the line parsed by the shell's quoting rules.
std::vector<std::string> exec_words(const fs::path& entry) {
    std::vector<std::string> words;
    GKeyFile* file = g_key_file_new();
    char* exec = g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)
                     ? g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr)
                     : nullptr;
    char** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
        for (char** word = argv; *word != nullptr; ++word) words.emplace_back(*word);
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
    return words;
}

TEST_F(AutostartCommands, OnWritesTheEntryAndOffRemovesIt) {
    harness::LogLines log;
    EXPECT_EQ(call("app_autostart_get"), R"({"ok":true,"value":false})");

    EXPECT_EQ(call("app_autostart_set", R"({"enabled":true})"), R"({"ok":true,"value":true})");
    EXPECT_EQ(exec_words(entry()), (std::vector<std::string>{program.string(), "--background"}));
    EXPECT_EQ(call("app_autostart_get"), R"({"ok":true,"value":true})");

    EXPECT_EQ(call("app_autostart_set", R"({"enabled":false})"), R"({"ok":true,"value":false})");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(call("app_autostart_get"), R"({"ok":true,"value":false})");
    EXPECT_EQ(log.text(),
              "brimlatch_lib::commands::app: autostart enabled=true\n"
              "brimlatch_lib::commands::app: autostart enabled=false\n");

    // The argument is required and must be a boolean; neither rejection reaches the service.
    EXPECT_NE(call("app_autostart_set", "{}").find("missing required key enabled"), std::string::npos);
    EXPECT_NE(call("app_autostart_set", R"({"enabled":"yes"})").find("invalid args `enabled`"), std::string::npos);
    EXPECT_FALSE(fs::exists(entry()));
}

// Modes cannot stand in for an unwritable folder: the tests may run as root, which ignores them.
TEST_F(AutostartCommands, AnEntryThatCannotBeWrittenFailsWithTheServicesTextAndLogsNothing) {
    fs::create_directories(config);
    { std::ofstream(config / "autostart") << "not a folder"; }
    framework::DesktopAutostart same("dev.brimlatch.app", "Brimlatch", program, {"--background"});
    const std::string reason = same.enable().error();
    ASSERT_NE(reason.find((config / "autostart").string()), std::string::npos) << reason;

    harness::LogLines log;
    const Json failed = commands.call("app_autostart_set", Json::parse(R"({"enabled":true})"));
    EXPECT_EQ(failed, (Json{{"ok", false}, {"error", {{"code", "autostart"}, {"message", reason}}}})) << failed.dump();
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(call("app_autostart_get"), R"({"ok":true,"value":false})");
}

}  // namespace
