// The hotkey configuration on a database of its own, and its registration through the X11 global-shortcut
// service under a private X server, with the real windows of the program showing the test page.
#include "brimlatch_lib/services/hotkeys.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "bl_core/settings.hpp"
#include "bl_platform/gnome.hpp"
#include "gsettings_cli.hpp"
#include "brimlatch_lib/services/hotkey_config.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "framework/testing.hpp"
#include "framework/x11_shortcuts.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "command_harness.hpp"

namespace {

using namespace brimlatch_lib;
using services::hotkeys::HotkeyStrategy;
using services::hotkeys::HotkeyConfig;
using windows::Target;
namespace hotkeys = services::hotkeys;

// A fresh database in a temporary directory of its own, so a row or a test starts with nothing
// stored. The directory is declared first: the database path is built from it, and members are
// destroyed in reverse, so the database closes before its directory goes.
struct Store {
    support::TempDir dir;
    std::unique_ptr<bl_core::Db> db = std::move(*bl_core::Db::open(dir / "brimlatch.db", {}));

    // Writes the text under the hotkeys key without going through HotkeyConfig, which lets a test
    // plant JSON that HotkeyConfig itself would not write. It returns void because ASSERT_TRUE
    // needs that; a failure here leaves this helper and not the calling test.
    void put(std::string_view json) {
        auto conn = db->conn();
        ASSERT_TRUE(bl_core::settings::set_raw(*conn, hotkeys::kHotkeysKey, json));
    }
    // Reading gives a result around an optional, hence the double dereference. A failed read and a
    // missing row both come back as "absent".
    std::string stored() {
        auto conn = db->conn();
        auto raw = bl_core::settings::get_raw(*conn, hotkeys::kHotkeysKey);
        return raw && *raw ? **raw : "absent";
    }
    // Turns success and failure into one text, so the tables can compare plain strings. Loading
    // may also write, so call stored() afterwards to see what it left behind.
    std::string load() {
        auto conn = db->conn();
        auto c = HotkeyConfig::load(*conn);
        return c ? c->debug() : "error: " + c.error().message();
    }
};

// All four arguments are strings, so a swapped pair still compiles: the order is notes, quick
// note, clipboard, ports.
HotkeyConfig config(std::string notes, std::string quick, std::string clip, std::string ports) {
    return HotkeyConfig{std::move(notes), std::move(quick), std::move(clip), std::move(ports)};
}

}  // namespace

TEST(HotkeyConfig, AFirstLoadStoresTheDefaults) {
    Store s;
    EXPECT_EQ(
        s.load(),
        "HotkeyConfig { notes: \"Super+Alt+N\", quick_note: \"\", clipboard: \"Super+Alt+V\", ports: \"Super+Alt+P\" }");
    // Without the write during load() this would read "absent". The stored JSON names the field
    // quickNote, while the debug text says quick_note.
    EXPECT_EQ(s.stored(), R"({"notes":"Super+Alt+N","quickNote":"","clipboard":"Super+Alt+V","ports":"Super+Alt+P"})");
}

// Each row plants a stored text, loads it, and checks both the resulting configuration and what
// the database holds afterwards, since a load can rewrite the row.
TEST(HotkeyConfig, LoadTable) {
    struct Case {
        std::string stored;
        std::string loaded;
        std::string after;
    };  // after: empty when kept as stored
    const std::string defaults =
        R"(HotkeyConfig { notes: "Super+Alt+N", quick_note: "", clipboard: "Super+Alt+V", ports: "Super+Alt+P" })";
    const std::string old_set =
        R"({"notes":"Super+Shift+N","quickNote":"Ctrl+Alt+Q","clipboard":"Super+Shift+V","ports":"Super+Shift+P"})";
    // The move needs an exact match of notes, clipboard and ports: with ports at Ctrl+Alt+P, or
    // notes written in lower case, the old values stay. A missing quickNote reads as empty and an
    // unknown key is ignored, and in both cases the stored text is left byte for byte, key order
    // included. A missing ports, a null quickNote, a number for notes or a bare string makes the
    // whole text unreadable, so even its good fields are dropped for the defaults.
    const Case cases[] = {
        // The earlier default set, all three fields of it, moves to the new defaults; the quick note stays.
        {old_set,
         R"(HotkeyConfig { notes: "Super+Alt+N", quick_note: "Ctrl+Alt+Q", clipboard: "Super+Alt+V", ports: "Super+Alt+P" })",
         R"({"notes":"Super+Alt+N","quickNote":"Ctrl+Alt+Q","clipboard":"Super+Alt+V","ports":"Super+Alt+P"})"},
        {R"({"notes":"Super+Shift+N","clipboard":"Super+Shift+V","ports":"Ctrl+Alt+P"})",
         R"(HotkeyConfig { notes: "Super+Shift+N", quick_note: "", clipboard: "Super+Shift+V", ports: "Ctrl+Alt+P" })",
         R"({"notes":"Super+Shift+N","clipboard":"Super+Shift+V","ports":"Ctrl+Alt+P"})"},
        {R"({"notes":"super+shift+n","clipboard":"Super+Shift+V","ports":"Super+Shift+P"})",
         R"(HotkeyConfig { notes: "super+shift+n", quick_note: "", clipboard: "Super+Shift+V", ports: "Super+Shift+P" })",
         R"({"notes":"super+shift+n","clipboard":"Super+Shift+V","ports":"Super+Shift+P"})"},
        {R"({"ports":"","clipboard":"","notes":"","extra":1})",
         R"(HotkeyConfig { notes: "", quick_note: "", clipboard: "", ports: "" })",
         R"({"ports":"","clipboard":"","notes":"","extra":1})"},
        // What does not read gives the defaults for this run and stays as it is, for the user to set again.
        {R"({"notes":"Super+Alt+N","clipboard":"Super+Alt+V"})", defaults, ""},
        {R"({"notes":"Super+Alt+N","quickNote":null,"clipboard":"Super+Alt+V","ports":"Super+Alt+P"})", defaults, ""},
        {R"({"notes":1,"clipboard":"Super+Alt+V","ports":"Super+Alt+P"})", defaults, ""},
        {R"("Super+Alt+N")", defaults, ""},
    };
    for (const auto& c : cases) {
        Store s;
        s.put(c.stored);
        EXPECT_EQ(s.load(), c.loaded) << c.stored;
        // An empty after stands for "unchanged", so the row is then compared with its own input.
        EXPECT_EQ(s.stored(), c.after.empty() ? c.stored : c.after) << c.stored;
    }
}

// with() returns either a changed configuration or an error text. The rows cover clearing a field,
// normalising the text, a clash with another field, a missing strong modifier, and text that does
// not parse.
TEST(HotkeyConfig, WithTable) {
    const HotkeyConfig defaults;
    const std::string expected = ": expected e.g. \"Super+Shift+N\"";
    struct Case {
        Target target;
        std::string text;
        std::string expect;
    };
    // Blank text clears a field, and that includes Unicode blanks: the bytes E2 80 83 are the em
    // space. Setting notes to the value it already holds is no clash, because a field is not
    // compared with itself. Accepted text is rewritten in a fixed form before the comparison, so "
    // alt + super + v " becomes Super+Alt+V and meets the clipboard. The clash message shows that
    // fixed form, while the invalid message quotes the input untouched, spaces included.
    const Case cases[] = {
        {Target::QuickNote, " ",
         "HotkeyConfig { notes: \"Super+Alt+N\", quick_note: \"\", clipboard: \"Super+Alt+V\", ports: \"Super+Alt+P\" }"},
        {Target::Notes, "\t\xE2\x80\x83",
         "HotkeyConfig { notes: \"\", quick_note: \"\", clipboard: \"Super+Alt+V\", ports: \"Super+Alt+P\" }"},
        {Target::QuickNote, "ctrl+alt+n",
         "HotkeyConfig { notes: \"Super+Alt+N\", quick_note: \"Ctrl+Alt+N\", clipboard: \"Super+Alt+V\", ports: \"Super+Alt+P\" }"},
        {Target::Notes, "super+alt+n",
         "HotkeyConfig { notes: \"Super+Alt+N\", quick_note: \"\", clipboard: \"Super+Alt+V\", ports: \"Super+Alt+P\" }"},
        {Target::Ports, " alt + super + v ", "Super+Alt+V is already used for clipboard"},
        {Target::Clipboard, "super+alt+n", "Super+Alt+N is already used for notes"},
        {Target::Ports, "Shift+P", "Shift+P: add Ctrl, Alt or Super so it does not steal normal typing"},
        {Target::Ports, "Ctrl+Esc", "invalid accelerator \"Ctrl+Esc\"" + expected},
        {Target::Ports, " Ctrl+ ", "invalid accelerator \" Ctrl+ \"" + expected},
    };
    for (const auto& c : cases) {
        auto next = defaults.with(c.target, c.text);
        EXPECT_EQ(next ? next->debug() : next.error(), c.expect) << c.text;
    }
    // with() must leave the object it is called on alone, as one configuration served all the rows
    // above.
    EXPECT_EQ(defaults, HotkeyConfig{});
    // The clipboard is empty here, so the clash can come from the quick note alone. The message
    // uses the target name with a hyphen, not the field name.
    auto quick = config("Super+Alt+N", "Ctrl+Alt+Q", "", "Super+Alt+P").with(Target::Clipboard, "ctrl+alt+q");
    EXPECT_EQ(quick ? quick->debug() : quick.error(), "Ctrl+Alt+Q is already used for quick-note");
}

// Clashes are found by comparing keys, not texts: F01 equals F1 and F9 equals F09. A text
// comparison would let two targets claim one physical key.
TEST(HotkeyConfig, WithFindsTheSameFunctionKeyWrittenAnotherWay) {
    const HotkeyConfig held = config("Super+Alt+N", "Ctrl+Alt+F1", "Super+Alt+V", "Ctrl+Alt+F09");
    struct Case {
        Target target;
        std::string text;
        std::string expect;
    };
    // The number keeps the zero the user typed, so the first message says F01 although F1 is held.
    // The quick note may change from F1 to F01, since that is its own field. F10 must not be taken
    // for F1, and Ctrl+Shift+F01 is free because its modifiers differ.
    const Case cases[] = {
        {Target::Clipboard, "Ctrl+Alt+F01", "Ctrl+Alt+F01 is already used for quick-note"},
        {Target::Notes, "ctrl+alt+f9", "Ctrl+Alt+F9 is already used for ports"},
        {Target::QuickNote, "Ctrl+Alt+F01", "quick_note: \"Ctrl+Alt+F01\""},
        {Target::Clipboard, "Ctrl+Alt+F10", "clipboard: \"Ctrl+Alt+F10\""},
        {Target::Clipboard, "Ctrl+Shift+F01", "clipboard: \"Ctrl+Shift+F01\""},
    };
    for (const auto& c : cases) {
        auto next = held.with(c.target, c.text);
        // On success just the changed field is looked for in the debug text. The closing quote in
        // the expected text keeps F1 from matching F10.
        if (!next) EXPECT_EQ(next.error(), c.expect) << c.text;
        else EXPECT_NE(next->debug().find(c.expect), std::string::npos) << c.text << " -> " << next->debug();
    }
}

// parsed() skips empty fields and yields target and accelerator pairs in a fixed order, or the
// first error. It is looser than with() in one way, as Shift+P passes here, and stricter in
// another, as a single blank is invalid and not empty. With both clipboard and ports broken, the
// clipboard is reported because it comes first.
TEST(HotkeyConfig, ParsedTable) {
    struct Case {
        HotkeyConfig c;
        std::string expect;
    };
    const Case cases[] = {
        {HotkeyConfig{}, "Notes=Super+Alt+N Clipboard=Super+Alt+V Ports=Super+Alt+P"},
        {config("", "ctrl+alt+q", "", "Shift+P"), "QuickNote=Ctrl+Alt+Q Ports=Shift+P"},
        {config("", "", "", ""), ""},
        {config("Super+Alt+N", " ", "", ""), "invalid accelerator \" \": expected e.g. \"Super+Shift+N\""},
        {config("Super+Alt+N", "", "Super+Alt+Esc", "Nope+P"),
         "invalid accelerator \"Super+Alt+Esc\": expected e.g. \"Super+Shift+N\""},
    };
    for (const auto& c : cases) {
        auto pairs = c.c.parsed();
        std::string got;
        if (!pairs) got = pairs.error();
        else
            for (const auto& [t, a] : *pairs)
                got += (got.empty() ? "" : " ") + std::string(windows::target_name(t)) + "=" +
                       bl_platform::accel::to_string(a);
        EXPECT_EQ(got, c.expect) << c.c.debug();
    }
}

namespace {

// Keysyms of Latin-1 characters equal their character codes, so this is lowercase v, the key in
// the default clipboard hotkey.
constexpr xcb_keysym_t ks_v = 0x76;

// The program's three windows with the test page, and the X11 global-shortcut service in the framework.
struct Desktop {
    // Must come before host, which is built from its path and must be gone before the directory is
    // removed.
    support::TempDir dir;
    framework::testing::PageHost host{dir.path()};
    // Shared with the application's plugin slot, so a test can ask the very service that
    // register_hotkeys used what is registered.
    std::shared_ptr<framework::plugins::GlobalShortcuts> shortcuts;

    // The windows are open and the shortcut service is in its slot before a test calls
    // register_hotkeys. A constructor cannot use ASSERT_TRUE, so a failure to create the service
    // is thrown, which gtest reports as a failed test.
    Desktop() {
        for (auto config : brimlatch_lib::harness::loaded_windows()) host.open(config);
        for (const char* label : {"main", "note-popup", "clip-popup"}) host.scenario(label, "events");
        auto made = framework::x11_global_shortcuts();
        if (!made) throw std::runtime_error(made.error().message());
        shortcuts = *made;
        host.app().plugins().global_shortcuts = shortcuts;
    }

    // A failed query counts as hidden, so pump_until simply goes on waiting.
    bool visible(const char* label) { return host.app().window(label)->is_visible().value_or(false); }

    // The window events the page received, each as its name and tab.
    std::vector<std::string> shown(const char* label) {
        std::vector<std::string> out;
        // Kept in a local because the loop walks a reference into it; a temporary would be gone
        // before the first step.
        const auto report = host.scenario(label, "events");
        for (const auto& e : report["received"]) {
            std::string name = e["name"];
            // The shown event carries the tab in a record, the tab toggle the bare tab name.
            const auto& payload = e["payload"];
            if (name.starts_with("window://"))
                out.push_back(name + " " +
                              (payload.is_object() ? payload.value("tab", support::json::Json()) : payload).dump());
        }
        return out;
    }
};

bool keys(std::vector<std::string> args) { return framework::testing::xdotool(std::move(args)); }

}  // namespace

// Goes from a key press on the X server to the event in the page, for the three targets that have
// a default hotkey.
TEST(Hotkeys, TheDefaultsToggleTheirTargetsWhateverLocksAreOn) {
    Desktop d;
    ASSERT_TRUE(hotkeys::register_hotkeys(d.host.app(), HotkeyStrategy::Plugin, HotkeyConfig{}));

    ASSERT_TRUE(keys({"key", "super+alt+v"}));
    EXPECT_TRUE(framework::testing::pump_until([&] { return d.visible("clip-popup"); }));
    // An X11 key grab matches the exact modifier state, and the lock keys are part of it. Pressing
    // both first shows that the hotkey fires with them on; they are still on for the ports key
    // below.
    ASSERT_TRUE(keys({"key", "Num_Lock", "Caps_Lock", "super+alt+n"}));
    EXPECT_TRUE(framework::testing::pump_until([&] { return d.visible("main"); }));
    // The main window is in front now: its page is asked to switch to the ports tab.
    ASSERT_TRUE(keys({"key", "super+alt+p"}));
    EXPECT_TRUE(framework::testing::pump_until([&] {
        auto events = d.shown("main");
        return !events.empty() && events.back() == "window://toggle-tab \"ports\"";
    }));
    // The first event dates from the opening of the window by the notes hotkey, so it names that
    // tab. The note popup has no default hotkey and must have stayed hidden.
    EXPECT_EQ(d.shown("main").front(), "window://shown \"notes\"");
    EXPECT_FALSE(d.visible("note-popup"));
}

// Holding a key makes the X server repeat it, and a repeat must not count as a second press.
TEST(Hotkeys, AHeldHotkeyTogglesOnce) {
    Desktop d;
    ASSERT_TRUE(hotkeys::register_hotkeys(d.host.app(), HotkeyStrategy::Plugin, HotkeyConfig{}));
    ASSERT_TRUE(keys({"keydown", "super+alt+v"}));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The condition is just the clock, so the event loop runs for the whole second and any repeats
    // are delivered while the key is down. Sleeping instead would leave them unhandled.
    framework::testing::pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    ASSERT_TRUE(keys({"keyup", "super+alt+v"}));
    ASSERT_TRUE(framework::testing::pump_until([&] { return !d.shown("clip-popup").empty(); }));
    // Once the key is up nothing more is on its way: a repeat would have come while it was held.
    EXPECT_EQ(d.shown("clip-popup"), std::vector<std::string>{"window://shown null"});
    EXPECT_TRUE(d.visible("clip-popup"));
}

TEST(Hotkeys, AHotkeyAnotherProgramHoldsStopsTheRegistrationThere) {
    Desktop d;
    framework::testing::OtherClient other;
    // The grab has to be in place before the registration, or the program would get the
    // combination first.
    ASSERT_TRUE(other.grab(other.keycode(ks_v), other.super_alt()));
    auto r = hotkeys::register_hotkeys(d.host.app(), HotkeyStrategy::Plugin, HotkeyConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Super+Alt+V: another program already holds this key combination");
    // Registration goes through the targets in order and stops at the first refusal without
    // undoing earlier ones: notes stays registered, the clipboard fails, and ports is not reached.
    EXPECT_TRUE(d.shortcuts->is_registered("Super+Alt+N"));
    EXPECT_FALSE(d.shortcuts->is_registered("Super+Alt+V"));
    EXPECT_FALSE(d.shortcuts->is_registered("Super+Alt+P"));
}

TEST(Hotkeys, AFieldThatDoesNotParseChangesNothingRegistered) {
    Desktop d;
    ASSERT_TRUE(hotkeys::register_hotkeys(d.host.app(), HotkeyStrategy::Plugin, HotkeyConfig{}));
    // The bad field is the last one, so this fails if valid fields are registered while parsing is
    // still going on. All fields have to parse before the old hotkeys are given up.
    auto r = hotkeys::register_hotkeys(d.host.app(), HotkeyStrategy::Plugin,
                                       config("Ctrl+Alt+N", "", "Ctrl+Alt+V", "Nope+P"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid accelerator \"Nope+P\": expected e.g. \"Super+Shift+N\"");
    for (const char* text : {"Super+Alt+N", "Super+Alt+V", "Super+Alt+P"})
        EXPECT_TRUE(d.shortcuts->is_registered(text)) << text;
    EXPECT_FALSE(d.shortcuts->is_registered("Ctrl+Alt+N"));

    // Takes no configuration: it removes what is registered now, whatever the stored settings say.
    hotkeys::unregister_hotkeys(d.host.app(), HotkeyStrategy::Plugin);
    for (const char* text : {"Super+Alt+N", "Super+Alt+V", "Super+Alt+P"})
        EXPECT_FALSE(d.shortcuts->is_registered(text)) << text;
}

TEST(Hotkeys, UnderGnomeTheBindingsRunThisProgramAndGoAgainAtUnregister) {
    framework::testing::ensure_display();
    support::TempDir dir;
    // The keyfile backend keeps settings in a file below XDG_CONFIG_HOME, so the test writes to
    // its temporary directory and not to the desktop settings of whoever runs it. Both variables
    // must be set before the first gsettings call.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    framework::AppConfig app_config;
    app_config.identifier = "dev.brimlatch.test";
    app_config.data_dir = dir / "data";
    auto app = framework::App::create(app_config);
    ASSERT_TRUE(app) << app.error().message();
    bl_platform::gnome::GsettingsCli cli;
    auto get = [&](std::string_view schema, std::string_view key) { return cli.get(schema, key).value_or("error"); };
    namespace gnome = bl_platform::gnome;

    auto r = hotkeys::register_hotkeys(**app, HotkeyStrategy::GnomeKeybinding,
                                       config("Super+Alt+N", "Ctrl+Alt+Q", "", "Super+Alt+P"));
    ASSERT_TRUE(r) << r.error();
    // The clipboard field is empty and so gets no entry: three paths are listed, not four.
    EXPECT_EQ(
        gnome::parse_strv(get(gnome::kMediaKeys, gnome::kCustomList)),
        (std::vector<std::string>{gnome::path_for("notes"), gnome::path_for("quick-note"), gnome::path_for("ports")}));
    auto quick = gnome::entry_schema(gnome::path_for("quick-note"));
    EXPECT_EQ(get(quick, "name"), "'Brimlatch: quick-note'");
    // GNOME has its own notation, so Ctrl+Alt+Q is stored as <Control><Alt>q. The single quotes
    // belong to the text form in which gsettings prints a string.
    EXPECT_EQ(get(quick, "binding"), "'<Control><Alt>q'");
    // The link names the running executable, here the test binary, and the binding must start that
    // same file with "toggle" and the target name.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(gnome::quoted_strings(get(quick, "command")),
              std::vector<std::string>{gnome::shell_join({exe, "toggle", "quick-note"})});

    hotkeys::unregister_hotkeys(**app, HotkeyStrategy::GnomeKeybinding);
    // This is how gsettings prints an empty list of strings. The entry itself is cleared too, as
    // the command below shows; taking its path off the list would leave the old command stored.
    EXPECT_EQ(get(gnome::kMediaKeys, gnome::kCustomList), "@as []");
    EXPECT_EQ(get(quick, "command"), "''");
}
