/*
 * Checks how shortcuts are stored in GNOME's settings, both through GIO inside the process and
 * through the gsettings tool. The plain tests cover the texts involved: paths, GVariant text and
 * shell quoting. The fixture tests write to a store in a temporary folder and mostly read it back
 * through the other route, so that an error in one route is not hidden by the same error in
 * reading. The environment chooses the store, so it has to be set before the first use of GLib's
 * settings.
 */
#include "bl_platform/gnome.hpp"
#include "gsettings_cli.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace bl_platform::gnome;
using bl_platform::accel::from_str;

namespace {

// The bar is added only once there is some text, so an empty list and a list of one empty item
// look the same.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : "|") + i;
    return out;
}

// A read's text, or its failure's.
std::string shown(const bl_platform::Result<std::string>& read) {
    return read ? *read : "error: " + read.error().message();
}

// The command line split the way GNOME splits it before running it.
std::optional<std::vector<std::string>> split_like_gnome(const std::string& line) {
    int argc = 0;
    char** argv = nullptr;
    // Text that cannot be split, such as one with an unclosed quote, gives no value, and then
    // there is nothing to free. On success the words are copied before argv is released.
    if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) return std::nullopt;
    std::vector<std::string> words(argv, argv + argc);
    g_strfreev(argv);
    return words;
}

// The id also forms the label and the default command, so "notes" gives /usr/bin/brimlatch toggle
// notes. The accelerator has to be one that from_str accepts, because its result is dereferenced
// unchecked.
Binding binding(std::string id, std::string_view accel, std::vector<std::string> command = {}) {
    if (command.empty()) command = {"/usr/bin/brimlatch", "toggle", id};
    return Binding{id, "Brimlatch: " + id, std::move(command), *from_str(accel)};
}

// GIO's settings on the keyfile backend in a folder of the test's own, over the schemas Debian installs (or, when
// given, a schema folder of the test's own instead), with the real gsettings tool beside them as GNOME's own view
// of the same store. GLib reads the backend, the folders and the schemas once per process, so each test needs a
// process of its own (as ctest runs them); a second one in the same process is skipped.
class Gnome : public ::testing::Test {
protected:
    void SetUp() override {
        static bool ran = false;
        // The exchange marks the process as used on the first run. The skip leaves SetUp at once
        // and the test body does not run, while TearDown still does and finds nothing to restore.
        if (std::exchange(ran, true)) GTEST_SKIP() << "GLib has read another test's settings folder in this process";
        use(std::nullopt);
    }
    // A variable that did not exist before is removed again and not set to an empty text, since
    // programs may treat the two differently.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

    void put(const std::string& name, const std::string& value) {
        // Only the first change of a variable saves its old value. A test that calls use a second
        // time would otherwise save its own setting as the original.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

    // The tool inherits these variables when it is started, so it sees the same store as the
    // process. With a schema folder given, the data folders point to a place that is not created,
    // so that installed schemas cannot fill in for those left out.
    void use(std::optional<std::filesystem::path> schemas) {
        put("GSETTINGS_BACKEND", "keyfile");
        put("XDG_CONFIG_HOME", (dir_ / "config").string());
        if (schemas) {
            put("GSETTINGS_SCHEMA_DIR", schemas->string());
            put("XDG_DATA_DIRS", (dir_ / "no-data").string());
            put("XDG_DATA_HOME", (dir_ / "no-data").string());
        }
    }

    // Read back by the tool, so what was written is what GNOME finds in the store.
    std::string get(std::string_view path, std::string_view key) {
        auto v = cli_.get(entry_schema(path), key);
        return v ? *v : "error: " + v.error().message();
    }
    // A failed assertion leaves only this helper, so the test goes on after it.
    void set(std::string_view schema, std::string_view key, std::string_view value) {
        auto r = settings_.set(schema, key, value);
        ASSERT_TRUE(r) << r.error().message();
    }
    // Gives the paths in their stored order with bars between them, so a comparison also checks
    // the order.
    std::string list() {
        auto v = cli_.get(kMediaKeys, kCustomList);
        return v ? joined(parse_strv(*v)) : "error: " + v.error().message();
    }

    support::TempDir dir_;
    GsettingsCli cli_;
    // The members are built before SetUp sets the environment, so these tests rely on this object
    // not touching GLib's settings before its first call.
    GsettingsGio settings_;
    // Works on settings_, which therefore has to be declared above it.
    GnomeKeybindings keys_{settings_};
    std::map<std::string, std::optional<std::string>> saved_;
};

// Stands for a shortcut made by the user: it lies in the same folder but lacks the brimlatch
// prefix, so apply has to leave it alone.
const std::string foreign = std::string(kCustomFolder) + "custom0/";

}  // namespace

TEST(GnomeText, PathsAndOwnership) {
    EXPECT_EQ(path_for("quick-note"),
              "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/brimlatch-quick-note/");
    // The schema of one entry is relocatable, meaning that it has no path of its own, so the path
    // of the entry follows after a colon.
    EXPECT_EQ(entry_schema(path_for("notes")),
              "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:"
              "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/brimlatch-notes/");
    struct Case {
        std::string path;
        bool ours;
    };
    // Ownership takes the full folder and the prefix in small letters. The id after the prefix
    // need not be a known one, so an entry for an id no longer in use still counts as ours and can
    // be cleared.
    const Case cases[] = {
        {path_for("notes"), true},
        {std::string(kCustomFolder) + "brimlatch-anything", true},
        {foreign, false},
        {std::string(kCustomFolder) + "Brimlatch-notes/", false},
        {"/elsewhere/brimlatch-notes/", false},
        {"brimlatch-notes", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ours(c.path), c.ours) << c.path;
}

TEST(GnomeText, GvariantStringsAndLists) {
    EXPECT_EQ(gvariant_str("Brimlatch: notes"), "'Brimlatch: notes'");
    EXPECT_EQ(gvariant_str("it's a \\ b"), "'it\\'s a \\\\ b'");
    EXPECT_EQ(gvariant_str(""), "''");
    EXPECT_EQ(format_strv({}), "[]");
    EXPECT_EQ(format_strv({"/a/", "b'c"}), "['/a/', 'b\\'c']");
}

TEST(GnomeText, ParseStrv) {
    struct Case {
        std::string_view text;
        std::string expect;
    };
    // Text that is not one whole bracketed list gives an empty list and no error, as with trailing
    // text or missing brackets. Empty items are dropped, so the doubled comma and the '' in the
    // fifth row leave just two paths.
    const Case cases[] = {
        {"@as []", ""},
        {"  @as @as  [] ", ""},
        {"[]", ""},
        {"['/a/', '/b/']", "/a/|/b/"},
        {"  [ '/a/' ,\"/b/\",, '' ]\n", "/a/|/b/"},
        {"['/a/']trailing", ""},
        {"[", ""},
        {"'/a/'", ""},
        {"", ""},
        {"['it\\'s']", "it\\'s"},  // no escapes are decoded: paths need none
    };
    for (const auto& c : cases) EXPECT_EQ(joined(parse_strv(c.text)), c.expect) << c.text;
}

TEST(GnomeText, QuotedStrings) {
    struct Case {
        std::string_view text;
        std::vector<std::string> expect;
    };
    // Here everything outside quotes is ignored, and backslash escapes are decoded, which
    // parse_strv does not do. The other kind of quote inside a string is plain text. An unclosed
    // string runs to the end, so x ' gives one empty string, and a lone backslash at the end is
    // dropped.
    const Case cases[] = {
        {"['<Super>a', '<Alt>F4']", {"<Super>a", "<Alt>F4"}},
        {"@as []", {}},
        {"'it\\'s \\\\ here'", {"it's \\ here"}},
        {"\"Bob's terminal\"", {"Bob's terminal"}},
        {"['a', \"b'c\", 'say \"hi\"']", {"a", "b'c", "say \"hi\""}},
        {"'unclosed", {"unclosed"}},
        {"x '", {""}},
        {"'ends in \\", {"ends in "}},
        {"''", {""}},
        {"no quotes", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_strings(c.text), c.expect) << c.text;
}

TEST(GnomeText, ShellJoinSurvivesAShellStyleSplit) {
    EXPECT_EQ(shell_join({"/opt/my apps/brimlatch", "toggle", "quick-note"}),
              "'/opt/my apps/brimlatch' toggle quick-note");
    // Characters without a meaning to the shell stay bare. An empty argument needs its quotes,
    // because it would otherwise vanish from the split line.
    EXPECT_EQ(shell_join({"a=b,c:d@e+f", ""}), "a=b,c:d@e+f ''");
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote is
    // added and the text is opened again.
    EXPECT_EQ(shell_join({"it's"}), "'it'\\''s'");
    // The words hold what a shell would act on, such as a command substitution, a semicolon,
    // backquotes and a line break. Each must come back as one literal argument.
    const std::vector<std::vector<std::string>> lists = {
        {"/home/o'brien/bin/brimlatch", "toggle", "notes"},
        {"/tmp/$(touch pwned)/brim;latch", "toggle", "ports"},
        {"/a b/\"c\"/`d`/\\e/#f/~g/*h/\n/\t", "toggle", "clipboard"},
        {"/x/\xC3\xA9t\xC3\xA9", "", "-"},
    };
    for (const auto& args : lists) {
        auto line = shell_join(args);
        EXPECT_EQ(split_like_gnome(line), args) << line;
    }
}

TEST_F(Gnome, CliFailuresNameTheCallAndTheToolsText) {
    // The tool writes its quotes in the locale's characters: "?" where the locale is plain ASCII.
    put("LC_ALL", "C.UTF-8");
    auto missing_schema = cli_.get("org.example.none", "key");
    ASSERT_FALSE(missing_schema);
    EXPECT_EQ(missing_schema.error().message(),
              "gsettings get org.example.none key: No such schema \xE2\x80\x9Corg.example.none\xE2\x80\x9D");

    // Only the beginning is compared, because the rest is the parser's own explanation of the bad
    // value.
    auto bad_value = cli_.set(kMediaKeys, kCustomList, "not a list");
    ASSERT_FALSE(bad_value);
    EXPECT_TRUE(bad_value.error().message().starts_with(
        "gsettings set org.gnome.settings-daemon.plugins.media-keys custom-keybindings not a list: "))
        << bad_value.error().message();

    // This comes last, since with an empty search path the tool can no longer be started in this
    // test. It also shows that apply passes on the failure of the settings object it was given.
    put("PATH", (dir_ / "empty").string());
    auto no_tool = GnomeKeybindings(cli_).apply({binding("notes", "Super+Alt+N")});
    ASSERT_FALSE(no_tool);
    EXPECT_EQ(no_tool.error().message(), "gsettings: No such file or directory");
}

TEST_F(Gnome, InProcessFailuresNameTheCallAndNeverStopTheProcess) {
    // Each of these would make GIO abort the process if it were opened as given.
    const std::string relocatable(kEntrySchema);
    struct Case {
        std::string schema, key, message;
    };
    // The first row has no such schema, and the next ones a path that is missing, unwanted or
    // malformed. The last has a good schema and an unknown key, so the key is looked up only after
    // schema and path have passed.
    const Case cases[] = {
        {"org.example.none", "key", "settings get org.example.none key: no such schema \"org.example.none\""},
        {relocatable, "name",
         "settings get " + relocatable + " name: schema \"" + relocatable + "\" is relocatable and needs a path"},
        {std::string(kMediaKeys) + ":/a/", "custom-keybindings",
         "settings get " + std::string(kMediaKeys) + ":/a/ custom-keybindings: schema \"" + std::string(kMediaKeys) +
             "\" is not relocatable"},
        {relocatable + ":custom0/", "name",
         "settings get " + relocatable +
             ":custom0/ name: invalid path \"custom0/\": it must begin and end with a slash and hold no two in a row"},
        {relocatable + ":/a//b/", "name",
         "settings get " + relocatable +
             ":/a//b/ name: invalid path \"/a//b/\": it must begin and end with a slash and hold no two in a row"},
        {relocatable + ":/a/b", "name",
         "settings get " + relocatable +
             ":/a/b name: invalid path \"/a/b\": it must begin and end with a slash and hold no two in a row"},
        {std::string(kMediaKeys), "no-such-key",
         "settings get " + std::string(kMediaKeys) + " no-such-key: no such key \"no-such-key\""},
    };
    for (const auto& c : cases) {
        auto got = settings_.get(c.schema, c.key);
        ASSERT_FALSE(got) << c.schema;
        EXPECT_EQ(got.error().message(), c.message);
        auto written = settings_.set(c.schema, c.key, "''");
        ASSERT_FALSE(written) << c.schema;
        // The expected text for set is that of get with the first two words exchanged, so both
        // calls must make the same checks in the same order.
        EXPECT_EQ(written.error().message(), "settings set" + c.message.substr(std::string("settings get").size()));
    }
    // Listing and resetting take no key, but the schema has to pass the same checks before GIO
    // opens it.
    auto listed = settings_.list_recursively("org.example.none");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "settings list-recursively org.example.none: no such schema \"org.example.none\"");
    auto reset = settings_.reset_recursively(relocatable);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message(), "settings reset-recursively " + relocatable + ": schema \"" + relocatable +
                                           "\" is relocatable and needs a path");

    auto bad_value = settings_.set(kMediaKeys, kCustomList, "not a list");
    ASSERT_FALSE(bad_value);
    EXPECT_TRUE(bad_value.error().message().starts_with(
        "settings set org.gnome.settings-daemon.plugins.media-keys custom-keybindings: "))
        << bad_value.error().message();
    // The refused value must leave the store as it was, with no custom shortcut in the list.
    EXPECT_EQ(list(), "");
}

TEST_F(Gnome, InProcessTextsAreTheToolsTexts) {
    const std::string named = std::string(kCustomFolder) + "custom1/";
    set(entry_schema(foreign), "binding", "'<Super>a'");
    set(entry_schema(named), "name", "\"Bob's \\\\ terminal\"");
    set(entry_schema(named), "command", "'say \"hi\"'");
    set(kMediaKeys, kCustomList, format_strv({foreign, named}));
    set("org.gnome.desktop.wm.keybindings", "minimize", "['<Super>h', '<Alt>F9']");

    for (const auto& path : {foreign, named})
        for (const char* key : {"name", "command", "binding"})
            EXPECT_EQ(shown(settings_.get(entry_schema(path), key)), shown(cli_.get(entry_schema(path), key)))
                << path << " " << key;
    EXPECT_EQ(shown(settings_.get(kMediaKeys, kCustomList)), shown(cli_.get(kMediaKeys, kCustomList)));
    // Pins one text to a fixed value, since the comparisons above only show that both routes
    // agree. The string holds a single quote, so GVariant text uses double quotes around it, and
    // the backslash is doubled.
    EXPECT_EQ(*settings_.get(entry_schema(named), "name"), "\"Bob's \\\\ terminal\"");
    for (auto schema :
         {"org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings", "org.gnome.mutter.keybindings",
          "org.gnome.mutter.wayland.keybindings", "org.gnome.settings-daemon.plugins.media-keys"}) {
        auto ours = settings_.list_recursively(schema);
        ASSERT_TRUE(ours) << ours.error().message();
        // The whole listing is compared, so the order of the keys and the line format have to
        // agree too.
        EXPECT_EQ(*ours, shown(cli_.list_recursively(schema))) << schema;
    }
    EXPECT_NE(settings_.list_recursively("org.gnome.desktop.wm.keybindings")
                  ->find("org.gnome.desktop.wm.keybindings minimize ['<Super>h', '<Alt>F9']\n"),
              std::string::npos);

    // The reset works on one path. The other entry has the same schema but keeps its binding, as
    // the last check shows.
    ASSERT_TRUE(settings_.reset_recursively(entry_schema(named)));
    for (const char* key : {"name", "command", "binding"}) EXPECT_EQ(get(named, key), "''") << key;
    EXPECT_EQ(get(foreign, "binding"), "'<Super>a'");
}

TEST_F(Gnome, ApplyOnAnEmptyListWritesTheBindingAndTheList) {
    // An empty list is printed with its type in front, because without items nothing else would
    // tell what it holds. The store starts with this default.
    ASSERT_EQ(*cli_.get(kMediaKeys, kCustomList), "@as []");
    auto r = keys_.apply({binding("notes", "Super+Alt+N", {"/opt/my apps/brimlatch", "toggle", "notes"})});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(list(), path_for("notes"));
    EXPECT_EQ(get(path_for("notes"), "name"), "'Brimlatch: notes'");
    // Two layers of quoting lie on top of each other. The shell layer puts the program in single
    // quotes because of its blank, and the GVariant layer then takes double quotes because the
    // text now holds single ones.
    EXPECT_EQ(get(path_for("notes"), "command"), "\"'/opt/my apps/brimlatch' toggle notes\"");
    EXPECT_EQ(get(path_for("notes"), "binding"), "'<Alt><Super>n'");
}

TEST_F(Gnome, ApplyResetsOursThatAreNotWantedAndKeepsForeignOnesFirst) {
    set(entry_schema(foreign), "name", "'Terminal'");
    set(entry_schema(foreign), "binding", "'<Super>t'");
    // The first apply makes two entries of our own, and the list is then rewritten with the
    // foreign one between them, so that the next apply has an order to change.
    ASSERT_TRUE(keys_.apply({binding("notes", "Super+Alt+N"), binding("ports", "Super+Alt+P")}));
    set(kMediaKeys, kCustomList, format_strv({path_for("notes"), foreign, path_for("ports")}));

    auto r = keys_.apply({binding("notes", "Ctrl+Alt+N"), binding("clipboard", "Super+Alt+V")});
    ASSERT_TRUE(r) << r.error().message();
    // The foreign path moves to the front, and ours follow in the order they were given. notes
    // stays with a new accelerator, clipboard is added and ports is gone.
    EXPECT_EQ(list(), joined({foreign, path_for("notes"), path_for("clipboard")}));
    // Taking a path out of the list does not clear the values stored under it, so apply has to
    // reset them as well.
    EXPECT_EQ(get(path_for("ports"), "name"), "''");
    EXPECT_EQ(get(path_for("ports"), "binding"), "''");
    EXPECT_EQ(get(path_for("notes"), "binding"), "'<Control><Alt>n'");
    EXPECT_EQ(get(path_for("clipboard"), "command"), "'/usr/bin/brimlatch toggle clipboard'");
    EXPECT_EQ(get(foreign, "name"), "'Terminal'");
    EXPECT_EQ(get(foreign, "binding"), "'<Super>t'");

    // An empty set of bindings removes all of ours and still leaves the foreign entry alone.
    ASSERT_TRUE(keys_.apply({}));
    EXPECT_EQ(list(), foreign);
    EXPECT_EQ(get(path_for("notes"), "name"), "''");
    EXPECT_EQ(get(path_for("clipboard"), "binding"), "''");
    EXPECT_EQ(get(foreign, "binding"), "'<Super>t'");
}

TEST_F(Gnome, ANameWithAQuoteAndABackslashIsStoredUnchanged) {
    // With both kinds of quote in the name, the stored text has to escape one of them whichever it
    // uses outside, along with the backslash.
    const std::string name = "Bob's \\ \"term\"";
    ASSERT_TRUE(
        keys_.apply({Binding{"notes", name, {"/usr/bin/brimlatch", "toggle", "notes"}, *from_str("Super+Alt+N")}}));
    EXPECT_EQ(quoted_strings(get(path_for("notes"), "name")), std::vector<std::string>{name});
}

TEST_F(Gnome, TheStoredCommandSplitsBackIntoTheArguments) {
    const std::vector<std::string> command = {"/home/o'brien/my apps/brim\"latch", "toggle", "quick-note"};
    ASSERT_TRUE(keys_.apply({binding("quick-note", "Super+Alt+Q", command)}));
    // The layers come off in the reverse order of writing: first the GVariant quotes, then the
    // shell's. There must be just one string, because the command is a single text and not a list.
    auto stored = quoted_strings(get(path_for("quick-note"), "command"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(split_like_gnome(stored[0]), command) << stored[0];
}

TEST_F(Gnome, ConflictsListGnomeShortcutsThenForeignCustomOnesNeverOurs) {
    const std::string named = std::string(kCustomFolder) + "custom1/";
    set(entry_schema(foreign), "binding", "'<Super>a'");
    set(entry_schema(named), "name", "\"Bob's terminal\"");
    set(entry_schema(named), "binding", "'<Super>h'");
    // Both accelerators are taken by GNOME as well, so the checks below would show our own entries
    // if they were not left out.
    ASSERT_TRUE(keys_.apply({binding("notes", "Super+H"), binding("clipboard", "Super+M")}));
    // A path GIO would refuse to open is passed over.
    set(kMediaKeys, kCustomList, format_strv({foreign, "bogus", path_for("notes"), named, path_for("clipboard")}));

    struct Case {
        std::string_view accel;
        std::vector<std::string> expect;
    };
    // GNOME's own shortcuts come first, shown by their key with blanks for dashes. A custom one is
    // shown by its name, or by its path when it has none, as the foreign one here. F01 finds a
    // shortcut on F1, so the zero must make no difference in the comparison.
    const Case cases[] = {
        {"Super+H", {"GNOME: minimize", "Custom shortcut: Bob's terminal"}},
        {"Super+M", {"GNOME: toggle message tray"}},  // the second of two accelerators
        {"Super+A", {"GNOME: toggle application view", "Custom shortcut: " + foreign}},
        {"Super+P", {"GNOME: switch monitor"}},
        {"Super+L", {"GNOME: screensaver"}},
        {"Super+Alt+N", {}},
        {"Ctrl+Alt+F01", {"GNOME: switch to session 1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_.conflicts(*from_str(c.accel)), c.expect) << c.accel;
}

TEST_F(Gnome, ConflictsSearchOnWhenASchemaIsMissing) {
    // Debian's schemas, the window manager's left out.
    auto schemas = dir_ / "schemas";
    std::filesystem::create_directories(schemas);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/glib-2.0/schemas")) {
        auto name = entry.path().filename().string();
        // The compiled file has to stay behind too, because it holds the installed schemas
        // together, including the one left out. A new one is made from the copies below.
        if (name == "org.gnome.desktop.wm.keybindings.gschema.xml" || name == "gschemas.compiled") continue;
        std::filesystem::copy_file(entry.path(), schemas / name);
    }
    support::process::Options compile;
    compile.program = "glib-compile-schemas";
    compile.args = {schemas.string()};
    auto compiled = support::process::capture(compile);
    ASSERT_TRUE(compiled && compiled->exit.success()) << (compiled ? compiled->err : compiled.error().message());
    // This second call still takes effect because nothing in this test has used GLib's settings
    // before it.
    use(schemas);
    // Both routes have to miss the schema first, otherwise the results below would not show how a
    // missing one is handled.
    ASSERT_FALSE(cli_.list_recursively("org.gnome.desktop.wm.keybindings"));
    ASSERT_FALSE(settings_.list_recursively("org.gnome.desktop.wm.keybindings"));

    // With the full schemas this accelerator belongs to minimize. Here the search finds nothing
    // for it but does not stop, since the next two still turn up shortcuts from the schemas that
    // are left.
    EXPECT_EQ(keys_.conflicts(*from_str("Super+H")), std::vector<std::string>{});
    EXPECT_EQ(keys_.conflicts(*from_str("Super+P")), std::vector<std::string>{"GNOME: switch monitor"});
    EXPECT_EQ(keys_.conflicts(*from_str("Super+L")), std::vector<std::string>{"GNOME: screensaver"});
}

TEST_F(Gnome, ApplyRunsFromTwoThreadsLeaveNoStrayBinding) {
    // Each thread wants a different set; whichever ran last wins, and nothing of the other stays written.
    const std::vector<Binding> first = {binding("notes", "Super+Alt+N"), binding("ports", "Super+Alt+P")};
    const std::vector<Binding> second = {binding("clipboard", "Super+Alt+V"), binding("quick-note", "Super+Alt+Q")};
    // The threads interleave differently from run to run, so the race is tried several times. Both
    // use the same keys_ object, and each round starts from what the last one left in the store.
    for (int round = 0; round < 3; ++round) {
        std::thread a([&] { EXPECT_TRUE(keys_.apply(first)); });
        std::thread b([&] { EXPECT_TRUE(keys_.apply(second)); });
        a.join();
        b.join();
        auto now = list();
        // The list must be one of the two sets as a whole and in its own order. A mixture would
        // mean that one run read the list before the other had finished writing.
        ASSERT_TRUE(now == joined({path_for("notes"), path_for("ports")}) ||
                    now == joined({path_for("clipboard"), path_for("quick-note")}))
            << now;
        for (std::string id : {"notes", "ports", "clipboard", "quick-note"}) {
            bool listed = now.find(path_for(id)) != std::string::npos;
            // An entry has a name exactly when it is listed. A name under an unlisted path would
            // be a leftover of the run that lost, and a listed path without one would have been
            // reset by it.
            EXPECT_EQ(get(path_for(id), "name") != "''", listed) << id << " in round " << round;
        }
    }
}
