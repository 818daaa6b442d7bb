#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/autostart.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using framework::DesktopAutostart;

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The words a started program was given, $0 first, or none before it has written them.
std::optional<std::vector<std::string>> words_in(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    std::vector<std::string> words;
    std::string text = read_all(file);
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(text.substr(start, end - start));
    return words;
}

template <class F>
auto wait_for(F probe) -> decltype(probe()) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (auto value = probe()) return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return probe();
}

class AutostartTest : public ::testing::Test {
protected:
    support::TempDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
};

// Exec as a desktop-entry reader splits it: the key file's own escapes undone by GLib, then words apart at blanks,
// a word in double quotes taking \", \`, \$ and \\ as escapes, and %% a literal percent.
std::vector<std::string> exec_words(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::string exec;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        char* value = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        if (value) exec = value;
        g_free(value);
    }
    g_key_file_free(file);
    std::vector<std::string> words;
    std::optional<std::string> word;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        const char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
        if (c == '%' && next == '%') {
            word = word.value_or("") + '%';
            ++i;
        } else if (quoted && c == '\\' && next != '\0' &&
                   std::string_view("\"`$\\").find(next) != std::string_view::npos) {
            *word += next;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            word = word.value_or("");
        } else if (c == ' ' && !quoted) {
            if (word) words.push_back(*word);
            word.reset();
        } else {
            word = word.value_or("") + c;
        }
    }
    if (word) words.push_back(*word);
    return words;
}

// What desktop-file-validate says of an entry; empty when it finds nothing wrong.
std::string validate(const fs::path& entry) {
    support::process::Options o;
    o.program = "desktop-file-validate";
    o.args = {entry.string()};
    auto ran = support::process::capture(o);
    if (!ran) return ran.error().message();
    return ran->exit.success() ? ran->out + ran->err : "failed: " + ran->out + ran->err;
}

TEST_F(AutostartTest, TheEntryStartsTheSameProgramWithItsArguments) {
    // Folder names that each break one way of writing Exec: blanks, either quote, the characters a shell or the
    // key file would read (backslash, dollar, backtick, newline, tab) and the percent of field codes.
    const std::vector<std::string> folders = {
        "plain",
        "with blank",
        "say \"hi\"",
        "it's",
        "$HOME and `id`",
        "back\\slash \\\"",
        "100% %f %%u",
        "~ # ; & | < > * ? ( )",
        "new\nline\tand tab",
        "ünïcödé",
        "tab\there",
        "50%",
        "cr\rhere",
    };
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const fs::path folder = tmp.path() / "bin" / folders[i];
        fs::create_directories(folder);
        const fs::path program = folder / "bl app";
        const fs::path out = tmp.path() / ("out-" + std::to_string(i));
        {
            std::ofstream script(program);
            script << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" << out.string() << ".part' && mv '" << out.string()
                   << ".part' '" << out.string() << "'\n";
        }
        fs::permissions(program, fs::perms::owner_all);

        DesktopAutostart autostart("dev.example.app", "Example", program, {"--background"});
        ASSERT_TRUE(autostart.enable()) << folders[i];
        ASSERT_EQ(autostart.entry_path(), tmp.path() / "config" / "autostart" / "dev.example.app.desktop");
        const std::vector<std::string> expected = {program.string(), "--background"};
        // GLib looks for the program before it undoes "%%", so such a program is started through env.
        std::vector<std::string> exec = expected;
        if (folders[i].find('%') != std::string::npos) exec.insert(exec.begin(), "env");
        EXPECT_EQ(exec_words(autostart.entry_path()), exec) << folders[i] << "\n" << read_all(autostart.entry_path());
        EXPECT_EQ(validate(autostart.entry_path()), "") << folders[i] << "\n" << read_all(autostart.entry_path());

        // GIO reads and starts the entry the way a GNOME session does at login.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(autostart.entry_path().c_str());
        ASSERT_NE(info, nullptr) << folders[i] << "\n" << read_all(autostart.entry_path());
        GError* error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        g_object_unref(info);
        ASSERT_TRUE(launched) << folders[i] << ": " << (error ? error->message : "");

        auto words = wait_for([&] { return words_in(out); });
        ASSERT_TRUE(words) << folders[i] << "\n" << read_all(autostart.entry_path());
        EXPECT_EQ(*words, expected) << folders[i];
    }
}

TEST_F(AutostartTest, APathNoEntryCanStartIsRefused) {
    struct Case {
        std::string folder;
        std::string reason;
    };
    const Case cases[] = {
        {"bell\a", "holds a control character"},
        {"100%=x", "holds both % and =, which no entry can start"},
    };
    for (const auto& c : cases) {
        DesktopAutostart autostart("dev.example.app", "Example", tmp.path() / c.folder / "app", {"--background"});
        auto on = autostart.enable();
        ASSERT_FALSE(on) << c.folder;
        EXPECT_NE(on.error().find(c.reason), std::string::npos) << on.error();
        EXPECT_FALSE(fs::exists(autostart.entry_path()));
    }
}

TEST_F(AutostartTest, OnAndOffAreTheEntryBeingThere) {
    DesktopAutostart autostart("dev.example.app", "Example", "/usr/bin/example", {"--background"});
    ASSERT_EQ(autostart.is_enabled(), false);
    // Off while off, and on while on, are no failures.
    ASSERT_TRUE(autostart.disable());
    ASSERT_TRUE(autostart.enable());
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    EXPECT_TRUE(fs::is_regular_file(autostart.entry_path()));
    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_FALSE(fs::exists(autostart.entry_path()));
}

// The session starts what the entry names, so only the user may change it: a umask that lets the group write new
// files does not reach it, and an entry an earlier version left group-writable loses those bits.
TEST_F(AutostartTest, TheEntryIsTheUsersAloneToChange) {
    const mode_t saved = ::umask(002);
    DesktopAutostart autostart("dev.example.app", "Example", "/usr/bin/example", {"--background"});
    const bool first = autostart.enable().has_value();
    struct stat made {};
    ::stat(autostart.entry_path().c_str(), &made);
    fs::permissions(autostart.entry_path(), fs::perms(0664));
    const bool again = autostart.enable().has_value();
    ::umask(saved);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(made.st_mode & 07777, 0644u);
    struct stat now {};
    ASSERT_EQ(::stat(autostart.entry_path().c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0644u);
    // Nor may a member of the group put another entry in the folder.
    struct stat folder {};
    ASSERT_EQ(::stat(autostart.entry_path().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
}

TEST_F(AutostartTest, AFolderThatCannotServeGivesTheReason) {
    struct Case {
        const char* what;
        void (*spoil)(const fs::path& autostart_dir);
        bool reads;  // is_enabled still answers (off)
        const char* reason;
    };
    const Case cases[] = {
        // Modes cannot stand in: the tests may run as root, which ignores them.
        {"a file where the folder should be", [](const fs::path& dir) { std::ofstream(dir) << "not a folder"; }, true,
         "cannot create"},
        {"a link that points at itself", [](const fs::path& dir) { fs::create_symlink(dir, dir); }, false,
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        support::TempDir config;
        ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
        c.spoil(config.path() / "autostart");
        DesktopAutostart autostart("dev.example.app", "Example", "/usr/bin/example", {"--background"});

        auto on = autostart.enable();
        ASSERT_FALSE(on) << c.what;
        EXPECT_NE(on.error().find(c.reason), std::string::npos) << c.what << ": " << on.error();
        auto off = autostart.disable();
        ASSERT_FALSE(off) << c.what;
        EXPECT_NE(off.error().find((config.path() / "autostart").string()), std::string::npos) << off.error();
        auto read = autostart.is_enabled();
        if (c.reads) {
            EXPECT_EQ(read, false) << c.what;
        } else {
            ASSERT_FALSE(read) << c.what;
            EXPECT_NE(read.error().find("cannot read"), std::string::npos) << read.error();
        }
    }
}

TEST(UserAutostartDir, FollowsTheBaseDirectoryRules) {
    struct Case {
        const char* config;  // XDG_CONFIG_HOME, or unset
        const char* expect;
    };
    const Case cases[] = {
        {"/cfg", "/cfg/autostart"},
        {nullptr, "/home/u/.config/autostart"},
        {"", "/home/u/.config/autostart"},
        {"relative/cfg", "/home/u/.config/autostart"},
    };
    ScopedEnv home("HOME", "/home/u");
    for (const auto& c : cases) {
        ScopedEnv config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(framework::user_autostart_dir(), fs::path(c.expect)) << (c.config ? c.config : "unset");
    }
}

TEST(CurrentProgram, IsThisTestExecutable) {
    auto self = DesktopAutostart::current_program();
    ASSERT_TRUE(self) << self.error();
    EXPECT_TRUE(self->is_absolute());
    EXPECT_EQ(self->filename(), "framework_autostart_test");
}

}  // namespace
