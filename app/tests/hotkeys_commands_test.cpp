// The hotkey commands through the real dispatcher: checks and changes of the configuration, its registration
// through the X11 global-shortcut service under a private X server, and the GNOME conflict search over the
// keyfile settings backend with the GNOME schemas this system ships.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "bl_core/settings.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "command_harness.hpp"
#include "log_lines.hpp"
#include "framework/testing.hpp"
#include "framework/x11_shortcuts.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brimlatch_lib;
using bl_platform::session::Session;
using support::json::Json;

// The session decides how hotkeys are handled: under kX11 hotkeys_get answers the strategy
// "Plugin", and of these three it is the GNOME one whose checks list GNOME's shortcuts.
const Session kX11{"linux", false, ""};
const Session kGnomeWayland{"linux", true, "ubuntu:gnome"};
const Session kKdeWayland{"linux", true, "kde"};

// For Latin letters an X keysym equals the character code, so 0x63 is c and 0x6e is n.
constexpr xcb_keysym_t ks_c = 0x63, ks_n = 0x6e;

// Sets an environment variable for the life of the object, then puts the old value back.
class Env {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid once the variable changes.
    Env(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was not set before is removed, not left empty, since programs may treat the
    // two differently.
    ~Env() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Held as a pointer, not copied: the name must outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// The GNOME settings in a keyfile of the test's own, over the GNOME schemas this system ships.
struct GnomeSettings {
    // Declared first because the configuration path below is built from it. On destruction the two
    // variables are put back before the folder goes.
    support::TempDir dir;
    Env backend{"GSETTINGS_BACKEND", "keyfile"};
    Env config{"XDG_CONFIG_HOME", (dir / "config").string()};
};

// The commands on an application without windows, its state detected as `session` would give.
struct Commands {
    // Declared before the application and the database that use paths in it, so that it is removed
    // after both are gone.
    support::TempDir dir;
    std::unique_ptr<framework::App> app = harness::bare_app(dir.path());
    harness::Commands commands{*app};
    std::shared_ptr<state::AppState> state;

    // Opens an empty database, builds the state on it and registers the real commands. A failure
    // throws, because the fatal ASSERT macros of GoogleTest return from their function and cannot
    // be used in a constructor.
    explicit Commands(const Session& session) {
        auto db = bl_core::Db::open(dir / "brimlatch.db", {});
        if (!db) throw std::runtime_error(db.error().message());
        state = harness::app_state(*app, std::move(*db), dir.path(), "device", session);
        app->manage(state);
        commands::register_all(commands.dispatcher());
    }

    // With the X11 global-shortcut service, as start-up adds it under the Plugin strategy.
    void with_shortcuts() {
        // Separate from the constructor, so tests that just check accelerators run without the
        // service.
        auto made = framework::x11_global_shortcuts();
        if (!made) throw std::runtime_error(made.error().message());
        app->plugins().global_shortcuts = *made;
    }
    // Valid after with_shortcuts(); before it there may be no service to refer to.
    framework::plugins::GlobalShortcuts& shortcuts() { return *app->plugins().global_shortcuts; }

    Json call(const std::string& cmd, const std::string& args = "{}") { return commands.call(cmd, Json::parse(args)); }
    // The raw text in the database, not what the program holds in memory. "absent" tells a
    // configuration that was not saved from saved defaults; a failed read gives the same word.
    std::string stored() {
        auto conn = state->db->conn();
        auto raw = bl_core::settings::get_raw(*conn, services::hotkeys::kHotkeysKey);
        return raw && *raw ? **raw : "absent";
    }
    // The configuration in memory, read under its mutex and encoded to the same JSON form as the
    // stored text, so the two can be compared as strings.
    std::string held() {
        std::lock_guard lock(state->hotkeys_mutex);
        return support::json::Codec<services::hotkeys::HotkeyConfig>::encode(state->hotkeys).dump();
    }
};

// Builds the arguments for hotkeys_check and for hotkeys_set, which take the same two keys.
std::string check(const std::string& target, const std::string& accel) {
    return Json{{"target", target}, {"accel", accel}}.dump();
}

// The empty quickNote means that no key combination is assigned, so the defaults register three
// hotkeys, not four.
const std::string kDefaults =
    R"({"notes":"Super+Alt+N","quickNote":"","clipboard":"Super+Alt+V","ports":"Super+Alt+P"})";
// The tail of the error for an accelerator that cannot be parsed, with its quotes already escaped
// as they appear in the dumped JSON.
const std::string kExpected = R"(: expected e.g. \"Super+Shift+N\")";

}  // namespace

// A check answers ok even for an unusable accelerator: the problem goes into "error" inside the
// value, next to the normalized spelling.
TEST(HotkeyCommands, CheckTable) {
    framework::testing::ensure_display();
    struct Case {
        std::string target, accel, reply;
    };
    // Normalizing fixes case and order, so "alt+super+n" becomes "Super+Alt+N", while text that
    // cannot be parsed comes back as it was. The target "note" means notes: that combination is
    // its own, hence no error. "capture" is refused Super+Alt+V, which the clipboard holds.
    const Case cases[] = {
        {"notes", "Ctrl+Esc",
         R"({"normalized":"Ctrl+Esc","error":"invalid accelerator \"Ctrl+Esc\")" + kExpected +
             R"(","conflicts":[],"inputMethodWarning":false})"},
        {"notes", "shift+a",
         R"({"normalized":"Shift+A","error":"Shift+A: add Ctrl, Alt or Super so it does not steal normal typing","conflicts":[],"inputMethodWarning":false})"},
        {"ports", "Super+Shift+K",
         R"({"normalized":"Super+Shift+K","error":null,"conflicts":[],"inputMethodWarning":true})"},
        {"ports", "Super+Ctrl+K",
         R"({"normalized":"Super+Ctrl+K","error":null,"conflicts":[],"inputMethodWarning":false})"},
        {"note", "alt+super+n",
         R"({"normalized":"Super+Alt+N","error":null,"conflicts":[],"inputMethodWarning":false})"},
        {"capture", "super+alt+v",
         R"({"normalized":"Super+Alt+V","error":"Super+Alt+V is already used for clipboard","conflicts":[],"inputMethodWarning":false})"},
        // GNOME's minimize: neither Plugin nor Manual looks at GNOME's shortcuts.
        {"ports", "Super+H", R"({"normalized":"Super+H","error":null,"conflicts":[],"inputMethodWarning":true})"},
    };
    // GNOME's settings are made readable here although neither session should use them; otherwise
    // the empty conflict lists could simply mean that there was nothing to find.
    GnomeSettings gnome;
    for (const Session& session : {kX11, kKdeWayland}) {
        // A new application for each session, since the session is fixed when the state is built.
        Commands c(session);
        for (const auto& row : cases)
            EXPECT_EQ(c.call("hotkeys_check", check(row.target, row.accel)).dump(),
                      R"({"ok":true,"value":)" + row.reply + "}")
                << row.accel << " on " << bl_platform::session::debug(session);
    }
}

TEST(HotkeyCommands, OnlyTheFourHotkeyTargetsAreChecked) {
    framework::testing::ensure_display();
    Commands c(kX11);
    struct Case {
        std::string target, message;
    };
    // Target names are case-sensitive, so "Notes" is unknown. A line break in the name is written
    // as an escape inside the message and its backslash is escaped again by the JSON, hence the
    // doubled one.
    const Case cases[] = {
        {"main", R"(unknown hotkey target \"main\")"},
        {"ai", R"(unknown hotkey target \"ai\")"},
        {"Notes", R"(unknown hotkey target \"Notes\")"},
        {"quick\nnote", R"(unknown hotkey target \"quick\\nnote\")"},
    };
    // Ctrl+Alt+K is well formed and held by no default hotkey, so the target is the one thing left
    // to refuse.
    for (const auto& row : cases)
        for (const char* cmd : {"hotkeys_check", "hotkeys_set"})
            EXPECT_EQ(c.call(cmd, check(row.target, "Ctrl+Alt+K")).dump(),
                      R"({"ok":false,"error":{"code":"invalid","message":")" + row.message + "\"}}")
                << cmd << " " << row.target;
    // The refused hotkeys_set calls wrote nothing, not even the defaults.
    EXPECT_EQ(c.stored(), "absent");
}

TEST(HotkeyCommands, UnderGnomeACheckListsGnomeShortcutsAlsoWhenItCannotBeSaved) {
    framework::testing::ensure_display();
    GnomeSettings gnome;
    Commands c(kGnomeWayland);
    EXPECT_EQ(
        c.call("hotkeys_check", check("ports", "super+h")).dump(),
        R"({"ok":true,"value":{"normalized":"Super+H","error":null,"conflicts":["GNOME: minimize"],"inputMethodWarning":true}})");

    // Written straight into the state, because going through hotkeys_set would also try to
    // register it. Now Super+H collides twice: with the notes hotkey and with GNOME's minimize,
    // and the answer must carry both.
    c.state->hotkeys.notes = "Super+H";
    EXPECT_EQ(
        c.call("hotkeys_check", check("clipboard", "Super+H")).dump(),
        R"({"ok":true,"value":{"normalized":"Super+H","error":"Super+H is already used for notes","conflicts":["GNOME: minimize"],"inputMethodWarning":true}})");
    // The target's own hotkey is no obstacle.
    EXPECT_EQ(c.call("hotkeys_check", check("notes", "Super+H"))["value"]["error"], nullptr);
}

// The rows run in order on one application, so each starts from what the row before it left
// behind.
TEST(HotkeyCommands, SetTable) {
    framework::testing::ensure_display();
    Commands c(kX11);
    c.with_shortcuts();
    // Gives the later row something to clear. It is in memory alone: the database has no
    // configuration until the first successful set.
    c.state->hotkeys.quick_note = "Ctrl+Alt+Q";
    const std::string start =
        R"({"notes":"Super+Alt+N","quickNote":"Ctrl+Alt+Q","clipboard":"Super+Alt+V","ports":"Super+Alt+P"})";
    struct Case {
        std::string target, accel, reply, stored;
    };
    // Setting notes to the combination it already has succeeds and stores the whole configuration.
    // The refused rows expect the previous text unchanged, and an empty accelerator clears a
    // hotkey, which turns the starting configuration into the defaults.
    const Case cases[] = {
        {"notes", "super+alt+n", R"({"ok":true,"value":)" + start + "}", start},
        {"clipboard", "Super+Alt+N",
         R"({"ok":false,"error":{"code":"invalid","message":"Super+Alt+N is already used for notes"}})", start},
        {"ports", "Ctrl+Esc",
         R"({"ok":false,"error":{"code":"invalid","message":"invalid accelerator \"Ctrl+Esc\")" + kExpected + "\"}}",
         start},
        {"quick-note", "", R"({"ok":true,"value":)" + kDefaults + "}", kDefaults},
        {"main", "Ctrl+Alt+M", R"({"ok":false,"error":{"code":"invalid","message":"unknown hotkey target \"main\""}})",
         kDefaults},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(c.call("hotkeys_set", check(row.target, row.accel)).dump(), row.reply)
            << row.target << " " << row.accel;
        // Memory and database are checked after each row, refused ones included, because a set
        // that changed just one of them would show up at the next start.
        EXPECT_EQ(c.stored(), row.stored) << row.target;
        EXPECT_EQ(c.held(), row.stored) << row.target;
    }
    // Clearing the quick note registered the other three again, and nothing for it.
    for (const char* text : {"Super+Alt+N", "Super+Alt+V", "Super+Alt+P"})
        EXPECT_TRUE(c.shortcuts().is_registered(text)) << text;
    EXPECT_FALSE(c.shortcuts().is_registered("Ctrl+Alt+Q"));
    EXPECT_EQ(c.call("hotkeys_get").dump(),
              R"({"ok":true,"value":{"config":)" + kDefaults + R"(,"strategy":"Plugin"}})");
}

TEST(HotkeyCommands, ARefusedRegistrationKeepsThePreviousConfiguration) {
    framework::testing::ensure_display();
    Commands c(kX11);
    c.with_shortcuts();
    // Stores and registers the defaults first; without this stored() would answer "absent" and
    // there would be no previous configuration to keep.
    ASSERT_EQ(c.call("hotkeys_reset").dump(), R"({"ok":true,"value":)" + kDefaults + "}");
    framework::testing::OtherClient other;
    // A second X client takes Super+Alt+C, so the parsed and otherwise free combination fails at
    // registration, after the checks on the text have passed.
    ASSERT_TRUE(other.grab(other.keycode(ks_c), other.super_alt()));

    // Started after the reset, which logs its own "hotkeys updated" line; that line would defeat
    // the search below.
    harness::LogLines log;
    EXPECT_EQ(
        c.call("hotkeys_set", check("clipboard", "super+alt+c")).dump(),
        R"({"ok":false,"error":{"code":"hotkey","message":"Super+Alt+C: another program already holds this key combination"}})");
    // The new configuration must reach neither memory nor database when the server refuses the
    // key.
    EXPECT_EQ(c.held(), kDefaults);
    EXPECT_EQ(c.stored(), kDefaults);
    EXPECT_EQ(log.text().find("hotkeys updated"), std::string::npos) << log.text();
}

TEST(HotkeyCommands, ResetStoresAndRegistersTheDefaults) {
    framework::testing::ensure_display();
    Commands c(kX11);
    c.with_shortcuts();
    // Moves away from the defaults in two ways, one hotkey changed and one cleared, so the reset
    // has to drop a registration and to add one.
    ASSERT_TRUE(c.call("hotkeys_set", check("notes", "Ctrl+Alt+N"))["ok"].get<bool>());
    ASSERT_TRUE(c.call("hotkeys_set", check("ports", ""))["ok"].get<bool>());
    ASSERT_TRUE(c.shortcuts().is_registered("Ctrl+Alt+N"));

    harness::LogLines log;
    EXPECT_EQ(c.call("hotkeys_reset").dump(), R"({"ok":true,"value":)" + kDefaults + "}");
    // The whole log is compared, so the reset writes exactly this one line, with all four values
    // in it.
    EXPECT_EQ(log.text(),
              R"(brimlatch_lib::commands::hotkeys: hotkeys updated next="HotkeyConfig { notes: \"Super+Alt+N\", )"
              R"(quick_note: \"\", clipboard: \"Super+Alt+V\", ports: \"Super+Alt+P\" }")"
              "\n");
    EXPECT_EQ(c.stored(), kDefaults);
    EXPECT_EQ(c.held(), kDefaults);
    // The replaced combination must be given up, or it would stay taken from other programs.
    EXPECT_FALSE(c.shortcuts().is_registered("Ctrl+Alt+N"));
    for (const char* text : {"Super+Alt+N", "Super+Alt+V", "Super+Alt+P"})
        EXPECT_TRUE(c.shortcuts().is_registered(text)) << text;
}

// Uses real windows and simulated key presses, because what counts is whether a press opens a
// window, not what the service reports as registered.
TEST(HotkeyCommands, ASuspendedHotkeyDoesNothingUntilResumed) {
    support::TempDir dir;
    framework::testing::PageHost host{dir.path()};
    for (auto config : brimlatch_lib::harness::loaded_windows()) host.open(config);
    auto db = bl_core::Db::open(dir / "brimlatch.db", {});
    ASSERT_TRUE(db);
    auto state = harness::app_state(host.app(), std::move(*db), dir.path(), "device", kX11);
    host.app().manage(state);
    auto made = framework::x11_global_shortcuts();
    ASSERT_TRUE(made);
    host.app().plugins().global_shortcuts = *made;
    harness::Commands commands{host.app()};
    commands::register_all(commands.dispatcher());
    // A window whose visibility cannot be read counts as hidden.
    auto visible = [&](const char* label) { return host.app().window(label)->is_visible().value_or(false); };
    auto keys = [](std::string combo) { return framework::testing::xdotool({"key", std::move(combo)}); };

    // Nothing in this test has registered the hotkeys yet, so the first resume does it and gives
    // the suspension something to release.
    ASSERT_EQ(commands.call_pumped("hotkeys_resume").dump(), R"({"ok":true,"value":null})");
    ASSERT_EQ(commands.call_pumped("hotkeys_suspend").dump(), R"({"ok":true,"value":null})");
    // Pressed while suspended. It must have no effect now, nor a late one after the hotkeys
    // return, which the check on "main" below would reveal.
    ASSERT_TRUE(keys("super+alt+n"));
    {
        // While suspended the combination is free for anyone, and resuming cannot take it back from its holder.
        framework::testing::OtherClient other;
        // The grab succeeds only if the suspension really released Super+Alt+N on the server; it
        // ends with this block, which lets the next resume succeed.
        ASSERT_TRUE(other.grab(other.keycode(ks_n), other.super_alt()));
        EXPECT_EQ(
            commands.call_pumped("hotkeys_resume").dump(),
            R"({"ok":false,"error":{"code":"hotkey","message":"Super+Alt+N: another program already holds this key combination"}})");
    }
    // A failed resume is not final: the same call works once the other client is gone.
    ASSERT_EQ(commands.call_pumped("hotkeys_resume").dump(), R"({"ok":true,"value":null})");
    // Presses reach the program in order: once the clipboard popup is up, the earlier notes press has been seen.
    ASSERT_TRUE(keys("super+alt+v"));
    ASSERT_TRUE(framework::testing::pump_until([&] { return visible("clip-popup"); }));
    EXPECT_FALSE(visible("main"));
    // The same press as during the suspension now opens the window, so its earlier silence came
    // from the suspension and not from a broken key.
    ASSERT_TRUE(keys("super+alt+n"));
    EXPECT_TRUE(framework::testing::pump_until([&] { return visible("main"); }));
    // The configuration itself never changed.
    EXPECT_EQ(support::json::Codec<services::hotkeys::HotkeyConfig>::encode(state->hotkeys).dump(), kDefaults);
}
