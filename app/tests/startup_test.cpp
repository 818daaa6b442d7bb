// The program itself, started as a user would: first and second starts, the hand-over, the exit, and start-ups
// that fail. Scenarios that open windows need an X server; ctest runs each of them again inside
// scripts/with-xvfb, which gives it a private X server and session bus.
#include <gtest/gtest.h>

#include "read_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/ranges.h>
#include <fstream>
#include <set>
#include <thread>

#include <gio/gio.h>
#include <glib.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "bl_clipboard/module.hpp"
#include "bl_notes/module.hpp"
#include "bl_clipboard/store.hpp"
#include "bl_core/db.hpp"
#include "bl_core/hlc.hpp"
#include "bl_notes/repo.hpp"
#include "bl_core/settings.hpp"
#include "bl_platform/gnome.hpp"
#include "gsettings_cli.hpp"
#include "bl_platform/selection.hpp"
#include "brimlatch_lib/services/secrets.hpp"
#include "brimlatch_lib/shell/logging.hpp"
#include "framework/testing.hpp"
#include "framework/tray_watcher.hpp"
#include "support/image.hpp"
#include "support/process.hpp"
#include "support/socket.hpp"
#include "support/temp_dir.hpp"
#include "support/fs.hpp"
#include "support/testing/damage.hpp"
#include "support/testing/eventually.hpp"
#include "support/testing/keyring.hpp"
#include "support/testing/raw_http_server.hpp"
#include "support/testing/source_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace process = support::process;
using support::testing::eventually;

constexpr auto kPatience = 60s;

process::Deadline deadline() { return std::chrono::steady_clock::now() + kPatience; }

struct Ran {
    process::Exit exit;
    std::string out;
    std::string err;
};

// `patience` bounds each silence of the process and then its end.
Ran run_to_end(process::Options options, std::chrono::seconds patience = kPatience) {
    auto deadline = [patience] { return std::chrono::steady_clock::now() + patience; };
    auto child = process::spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return {};
    Ran ran;
    process::OutputReader reader(std::move(child->out), std::move(child->err));
    while (true) {
        auto next = reader.next(deadline());
        if (!next || !std::holds_alternative<process::Chunk>(*next)) break;
        auto& chunk = std::get<process::Chunk>(*next);
        (chunk.stream == process::Stream::Out ? ran.out : ran.err) += chunk.bytes;
    }
    auto exit = child->wait_until(deadline());
    EXPECT_TRUE(exit && *exit) << "the process did not end";
    if (exit && *exit) ran.exit = **exit;
    return ran;
}

// Inside the X server already, or started again inside one with only this test selected.
bool has_own_display() {
    if (std::getenv("BL_STARTUP_INNER")) return true;
    auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    process::Options o;
    o.program = (support::testing::source_dir() / "scripts" / "with-xvfb").string();
    o.args = {fs::read_symlink("/proc/self/exe").string(),
              fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())};
    o.env = {{"BL_STARTUP_INNER", "1"}};
    // The test inside is quiet while it waits, and each of its waits has its own patience: a test of several
    // steps can be silent for longer than one of them.
    auto ran = run_to_end(o, 10 * kPatience);
    EXPECT_TRUE(ran.exit.success()) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out << ran.err;
    return false;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(run_dir(), ec_);
        fs::permissions(run_dir(), fs::perms::owner_all);
    }

    fs::path run_dir() const { return home_ / "run"; }
    fs::path data_dir() const { return home_ / ".local" / "share" / "dev.brimlatch.app"; }
    fs::path socket() const { return run_dir() / "brimlatch.sock"; }
    fs::path log_file() const {
        return data_dir() / "logs" /
               brimlatch_lib::shell::logging::file_name("brimlatch.log", std::chrono::system_clock::now());
    }

    process::Options brimlatch(std::vector<std::string> args) const {
        process::Options o;
        // The program is built beside this test.
        o.program = (fs::read_symlink("/proc/self/exe").parent_path() / "brimlatch").string();
        o.args = std::move(args);
        o.env = {{"HOME", home_.path().string()},
                 {"XDG_DATA_HOME", ""},
                 {"XDG_RUNTIME_DIR", run_dir().string()},
                 {"TMPDIR", home_.path().string()},
                 {"SPDLOG_LEVEL", "debug"},
                 {"XDG_SESSION_TYPE", ""},
                 {"WAYLAND_DISPLAY", ""},
                 {"XDG_CURRENT_DESKTOP", ""},
                 {"NO_AT_BRIDGE", "1"},
                 {"LSAN_OPTIONS",
                  "suppressions=" + (support::testing::source_dir() / "app" / "tests" / "toolkit.lsan.supp").string()}};
        return o;
    }

    // The same start where no session bus answers.
    process::Options no_bus(process::Options o) const {
        o.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string());
        return o;
    }

    bool logged(std::string_view text) const { return read_file(log_file()).find(text) != std::string::npos; }
    int times_logged(std::string_view text) const {
        const std::string log = read_file(log_file());
        int times = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++times;
        return times;
    }

    static bool main_window_visible() {
        process::Options o;
        o.program = "xdotool";
        o.args = {"search", "--onlyvisible", "--name", "^Brimlatch$"};
        return run_to_end(o).exit.success();
    }

    // The setting `key` stored as `json_text` in the database of the next start, made as a start makes it.
    void store_setting(std::string_view key, std::string_view json_text) const {
        ASSERT_TRUE(support::fs::make_private_dir(data_dir()));
        static const bl_notes::NotesModule notes;
        static const bl_clipboard::ClipboardModule clipboard;
        const bl_core::Module* const modules[] = {&notes, &clipboard};
        auto db = bl_core::Db::open(data_dir() / "brimlatch.db", modules);
        ASSERT_TRUE(db) << db.error().message();
        auto conn = (*db)->conn();
        ASSERT_TRUE(conn && bl_core::settings::set_raw(*conn, key, json_text));
    }

    // A sync setup of account "acct" at `endpoint`, with its token and key in the secret store that runs.
    void store_sync_setup(const std::string& endpoint) const {
        const std::string service(brimlatch_lib::services::secrets::kServiceName);
        support::testing::KeyringDaemon::store(service, "sync-cloud-token", "0123456789abcdef0123456789abcdef");
        support::testing::KeyringDaemon::store(service, "sync-dek", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
        store_setting("sync.cloud", fmt::format(R"({{"account":"acct","endpoint":"{}"}})", endpoint));
    }

    // The words the running instance received and acted on, as its log names them.
    bool performed(std::string_view debug) const { return logged(fmt::format("command cmd={}", debug)); }

    std::size_t count(std::string_view text) const {
        const std::string log = read_file(log_file());
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // A background start that has come up, or none (the test has failed then). It is up once its clipboard
    // watcher listens for changes: a copy made before then is one it never hears of, and the watcher's thread,
    // which nothing joins, would still log after a quit made at once.
    std::optional<process::Child> start_background() {
        auto options = brimlatch({"--background"});
        options.env.insert(options.env.end(), extra_env_.begin(), extra_env_.end());
        options.out = options.err = process::Stdio::Inherit;
        auto child = process::spawn(options);
        EXPECT_TRUE(child) << child.error().message();
        if (!child) return std::nullopt;
        const std::size_t before = starts_;
        EXPECT_TRUE(
            eventually(
                [&] {
                    return fs::exists(socket()) && count("command cmd=Background") > before &&
                           count("clipboard watcher running (X11 XFixes)") >= count("clipboard watcher started");
                },
                deadline()))
            << read_file(log_file());
        ++starts_;
        return std::move(*child);
    }

    // `text` copied in another program, which owns the clipboard until it ends; none (the test has failed then)
    // when it did not start.
    std::optional<process::Child> copy_elsewhere(std::string_view text) {
        std::ofstream(home_ / "copied.txt") << text;
        process::Options xclip;
        xclip.program = "xclip";
        xclip.args = {"-quiet", "-selection", "clipboard", "-i", (home_ / "copied.txt").string()};
        xclip.out = xclip.err = process::Stdio::Null;
        auto owner = process::spawn(xclip);
        EXPECT_TRUE(owner) << owner.error().message();
        if (!owner) return std::nullopt;
        return std::move(*owner);
    }

    // Added to the environment of the starts that start_background makes.
    std::vector<std::pair<std::string, std::string>> extra_env_;
    std::size_t starts_ = 0;

    support::TempDir home_;
    std::error_code ec_;
    // A panel that shows the tray icon, as most desktops have: without one a start in the background opens the
    // main window. A test of a desktop without a tray lets it go.
    std::optional<framework::testing::TrayWatcher> panel_{std::in_place};
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// With the usual umask, the notes, the clipboard and the log are still for the user alone. A data folder that an
// earlier version left open to others is narrowed, and that is logged once.
TEST_F(Program, DataAndLogAreForTheOwnerOnly) {
    if (!has_own_display()) return;
    const mode_t saved = ::umask(022);
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    for (int start = 0; start < 2; ++start) {
        auto options = brimlatch({"--background"});
        options.out = options.err = process::Stdio::Inherit;
        auto first = process::spawn(options);
        ASSERT_TRUE(first) << first.error().message();
        // The log goes on from the start before: this start's own word is one more.
        ASSERT_TRUE(eventually(
            [&] { return fs::exists(socket()) && times_logged("command cmd=Background") == start + 1; }, deadline()))
            << read_file(log_file());
        if (start == 0) {
            // The database is open, so its write-ahead log and shared memory are there too.
            for (const auto& folder : {data_dir(), data_dir() / "logs", data_dir() / "webview" / "cache"})
                EXPECT_EQ(mode_of(folder), 0700u) << folder;
            for (const char* name : {"brimlatch.db", "brimlatch.db-wal", "brimlatch.db-shm"})
                EXPECT_EQ(mode_of(data_dir() / name), 0600u) << name;
            EXPECT_EQ(mode_of(log_file()), 0600u);
        }
        EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
        auto ended = first->wait_until(deadline());
        ASSERT_TRUE(ended && *ended) << "the instance did not end, start " << start << "\n" << read_file(log_file());
    }
    ::umask(saved);
    const std::string log = read_file(log_file());
    const std::string narrowed = fmt::format(" brimlatch_lib: folder made private folder={} was=0755",
                                             data_dir().string());
    EXPECT_NE(log.find(narrowed), std::string::npos) << log;
    EXPECT_EQ(log.find(narrowed), log.rfind(narrowed)) << log;
    EXPECT_EQ(log.find("folder made private folder=" + (data_dir() / "logs").string()), std::string::npos) << log;
}

// Links the user made to keep the data elsewhere (another disk) are theirs: a linked database file opens, with its
// -wal and -shm beside the file it leads to, and a linked data folder works; both end up for the user alone.
TEST_F(Program, ALinkedDatabaseFileOrDataFolderOfTheUsersOwnOpens) {
    if (!has_own_display()) return;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        fs::path database;  // where the database file really is
    };
    const fs::path disk = home_ / "disk";
    const Case cases[] = {
        {"a linked database file",
         [&] {
             fs::create_directories(data_dir());
             fs::create_directories(disk);
             fs::permissions(disk, fs::perms::owner_all);
             fs::create_symlink("../../../disk/kept.db", data_dir() / "brimlatch.db");
         },
         disk / "kept.db"},
        {"a linked data folder",
         [&] {
             fs::create_directories(disk);
             fs::permissions(disk, fs::perms(0755));
             fs::create_directories(data_dir().parent_path());
             fs::create_directory_symlink(disk, data_dir());
         },
         disk / "brimlatch.db"},
    };
    const mode_t saved = ::umask(002);
    for (const auto& c : cases) {
        fs::remove_all(home_ / ".local");
        fs::remove_all(disk);
        c.prepare();
        auto options = brimlatch({"--background"});
        options.out = options.err = process::Stdio::Inherit;
        auto first = process::spawn(options);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && logged("command cmd=Background"); }, deadline()))
            << c.name << "\n"
            << read_file(log_file());
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode_of(c.database.string() + suffix), 0600u) << c.name << suffix;
        EXPECT_EQ(mode_of(disk), 0700u) << c.name;
        EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
        auto ended = first->wait_until(deadline());
        ASSERT_TRUE(ended && *ended) << c.name << ": the instance did not end\n" << read_file(log_file());
        EXPECT_TRUE(fs::is_symlink(c.name == std::string_view("a linked data folder") ? data_dir()
                                                                                      : data_dir() / "brimlatch.db"));
    }
    ::umask(saved);
}

// The processes of the pages still write the data folder (the web view's cache, the pages' storage) while they end:
// the program has ended only once they have, so that a folder removed or moved after a quit stays as it was left.
TEST_F(Program, AQuitEndsOnlyOnceTheProcessesOfItsPagesHaveEnded) {
    if (!has_own_display()) return;
    auto instance = start_background();
    ASSERT_TRUE(instance);
    std::vector<process::Started> engine;
    auto has = [&](std::string_view name) {
        return std::ranges::any_of(engine, [&](const auto& child) { return child.name.starts_with(name); });
    };
    ASSERT_TRUE(eventually(
        [&] {
            engine = process::children(instance->pid());
            return has("WebKitNetwork") && has("WebKitWebProc");
        },
        deadline()));
    EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    auto ended = instance->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << "the instance did not end\n" << read_file(log_file());
    std::vector<std::string> running;
    for (pid_t pid : process::wait_ended(engine, std::chrono::steady_clock::now()))
        for (const auto& child : engine)
            if (child.pid == pid) running.push_back(fmt::format("{} {}", child.name, pid));
    EXPECT_TRUE(running.empty()) << "still running when the instance had ended: " << fmt::format("{}", running);
}

// While a start brings over an earlier data folder, a window says so, and it goes once that is done. The database
// of the data folder is held by another process without a write-ahead log, so the start's look at it waits until
// the test lets go.
TEST_F(Program, AStartThatBringsOverAnEarlierFolderSaysSoMeanwhile) {
    if (!has_own_display()) return;
    const bl_notes::NotesModule notes;
    const bl_clipboard::ClipboardModule clipboard;
    const bl_core::Module* const modules[] = {&notes, &clipboard};
    const fs::path earlier = data_dir().parent_path() / "dev.brimlatch.desktop";
    fs::create_directories(earlier);
    ASSERT_TRUE(bl_core::Db::open(earlier / "brimlatch.db", modules));
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    ASSERT_TRUE(bl_core::Db::open(data_dir() / "brimlatch.db", modules));
    fs::permissions(data_dir() / "brimlatch.db", fs::perms(0600));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "brimlatch.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto options = brimlatch({"--background"});
    options.out = options.err = process::Stdio::Inherit;
    auto first = process::spawn(options);
    ASSERT_TRUE(first) << first.error().message();
    auto notice = [] {
        process::Options o;
        o.program = "xdotool";
        o.args = {"search", "--onlyvisible", "--name", "^Brimlatch: bringing over earlier data$"};
        return run_to_end(o).exit.success();
    };
    // The look waits 3 s for the file; the window shows half a second after the import began.
    EXPECT_TRUE(eventually(notice, std::chrono::steady_clock::now() + 3s));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && logged("command cmd=Background"); }, deadline()))
        << read_file(log_file());
    EXPECT_FALSE(notice());
    EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << read_file(log_file());
}

TEST_F(Program, QuitWithoutAnInstanceEndsQuietlyAndCreatesNothing) {
    auto ran = run_to_end(brimlatch({"quit"}));
    EXPECT_TRUE(ran.exit.success());
    EXPECT_EQ(ran.err, "");
    EXPECT_FALSE(fs::exists(home_ / ".local"));
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Program, UnknownWordsWithoutAnInstancePrintTheUsageAndExit2) {
    auto ran = run_to_end(brimlatch({"show", "NOTES"}));
    EXPECT_FALSE(ran.exit.signaled);
    EXPECT_EQ(ran.exit.code, 2);
    EXPECT_EQ(ran.err,
              "unrecognized arguments: \"NOTES\"\nusage: brimlatch [toggle|show] "
              "<notes|quick-note|clipboard|ports|versions|ai|system|main> | --background | quit\n");
    EXPECT_FALSE(fs::exists(home_ / ".local"));
}

// Asked for the usage or the version, a start answers by itself on its standard output, instance or not.
TEST_F(Program, HelpAndVersionArePrintedAndEndWith0) {
    const std::pair<std::string, std::string> cases[] = {
        {"--help",
         "usage: brimlatch [toggle|show] <notes|quick-note|clipboard|ports|versions|ai|system|main> | "
         "--background | quit\n"},
        {"--version", "brimlatch 0.9.0\n"},
    };
    for (const auto& [word, out] : cases) {
        auto ran = run_to_end(brimlatch({word}));
        EXPECT_TRUE(ran.exit.success()) << word;
        EXPECT_EQ(ran.out, out);
        EXPECT_EQ(ran.err, "");
    }
    EXPECT_FALSE(fs::exists(home_ / ".local"));
}

TEST_F(Program, BackgroundStartAnswersSecondStartsAndQuitStopsIt) {
    if (!has_own_display()) return;
    auto first_options = brimlatch({"--background"});
    first_options.out = first_options.err = process::Stdio::Inherit;
    auto first = process::spawn(first_options);
    ASSERT_TRUE(first) << first.error().message();

    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && logged("command cmd=Background"); }, deadline()))
        << read_file(log_file());
    EXPECT_TRUE(fs::exists(data_dir() / "brimlatch.db"));
    EXPECT_TRUE(logged(fmt::format(
        "brimlatch_lib: starting session=\"Session {{ os: \\\"linux\\\", wayland: false, desktop: \\\"\\\" }}\" "
        "strategy=Plugin data_dir={}",
        data_dir().string())))
        << read_file(log_file());
    EXPECT_FALSE(main_window_visible());

    auto show = run_to_end(brimlatch({"show", "notes"}));
    EXPECT_TRUE(show.exit.success()) << show.err;
    EXPECT_TRUE(eventually([&] { return logged("command cmd=Show(Notes)") && main_window_visible(); }, deadline()));

    // A mistyped command is refused by the start that got it, not reported as a success.
    for (std::vector<std::string> words : {std::vector<std::string>{"show", "notes", "now"}, {"--Help"}, {"wrong"}}) {
        auto refused = run_to_end(brimlatch(words));
        EXPECT_EQ(refused.exit.code, 2) << words[0];
        EXPECT_TRUE(refused.err.starts_with("unrecognized arguments: ")) << refused.err;
        EXPECT_NE(refused.err.find("\nusage: brimlatch "), std::string::npos) << refused.err;
    }
    // Words that reach the socket unread (a client of its own) are only logged by the instance.
    {
        auto conn = support::socket::connect_unix(socket());
        ASSERT_TRUE(conn) << conn.error().message();
        ASSERT_TRUE(support::socket::send_all(*conn, "1\x1eshow\x1fnotes\x1fnow\n"));
    }
    EXPECT_TRUE(eventually([&] { return logged("ignored forwarded args"); }, deadline()));
    EXPECT_FALSE(logged("\"wrong\""));

    auto quit = run_to_end(brimlatch({"quit"}));
    EXPECT_TRUE(quit.exit.success());
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << "the first instance did not end";
    EXPECT_TRUE((*ended)->success());

    std::string log = read_file(log_file());
    ASSERT_FALSE(log.empty());
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_TRUE(last.ends_with(" info brimlatch_lib: stopped\n")) << log;
    EXPECT_FALSE(fs::exists(socket()));
}

// A start made the moment quit returns meets an instance that is ending: it must not hand its words to that one
// and end as if they were performed, but wait until it is gone and become the next instance, window and all.
// Each round ends the instance the round before made.
TEST_F(Program, AStartRightAfterQuitBecomesTheNextInstance) {
    if (!has_own_display()) return;
    auto spawn = [&](std::vector<std::string> words) {
        auto options = brimlatch(std::move(words));
        options.out = options.err = process::Stdio::Inherit;
        return process::spawn(options);
    };
    auto first = spawn({"--background"});
    ASSERT_TRUE(first) << first.error().message();
    // Each round's instance, the running one last.
    std::vector<process::Child> instances;
    instances.push_back(std::move(*first));
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && logged("command cmd=Background"); }, deadline()))
        << read_file(log_file());

    for (int round = 0; round < 5; ++round) {
        auto quit = run_to_end(brimlatch({"quit"}));
        EXPECT_TRUE(quit.exit.success()) << round << quit.err;
        auto next = spawn({"show", "main"});
        ASSERT_TRUE(next) << next.error().message();

        auto ended = instances.back().wait_until(deadline());
        ASSERT_TRUE(ended && *ended) << "the quitting instance did not end, round " << round;
        EXPECT_TRUE((*ended)->success()) << round;
        ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && main_window_visible(); }, deadline()))
            << "round " << round << "\n"
            << read_file(log_file());
        auto gone = next->wait_exit(std::chrono::steady_clock::now());
        ASSERT_TRUE(gone);
        ASSERT_FALSE(*gone) << "the start after quit ended instead of staying as the instance, round " << round;
        instances.push_back(std::move(*next));
    }

    EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    auto stopped = instances.back().wait_until(deadline());
    ASSERT_TRUE(stopped && *stopped) << "the last instance did not end";
    EXPECT_TRUE((*stopped)->success());
    EXPECT_FALSE(fs::exists(socket()));
}

// Both starts find no listener before either has set up; the one that loses the race must hand its words over
// and end, not take the socket from the other and leave it running unreachable.
TEST_F(Program, StartsCloseTogetherLeaveOneInstanceThatOneQuitEnds) {
    if (!has_own_display()) return;
    for (auto gap : {100ms, 200ms, 300ms}) {
        auto options = brimlatch({"--background"});
        options.out = options.err = process::Stdio::Null;
        std::vector<process::Child> starts;
        auto first = process::spawn(options);
        ASSERT_TRUE(first) << first.error().message();
        starts.push_back(std::move(*first));
        // The gap between the two starts is the scenario itself, not a wait for something to happen.
        std::this_thread::sleep_for(gap);
        auto second = process::spawn(options);
        ASSERT_TRUE(second) << second.error().message();
        starts.push_back(std::move(*second));

        auto ended = [&](process::Child& c) {
            auto done = c.wait_exit(std::chrono::steady_clock::now());
            return done && *done;
        };
        ASSERT_TRUE(eventually([&] { return ended(starts[0]) || ended(starts[1]); }, deadline())) << gap.count();
        process::Child& handed = ended(starts[0]) ? starts[0] : starts[1];
        process::Child& instance = &handed == &starts[0] ? starts[1] : starts[0];
        auto handed_exit = handed.reap();
        ASSERT_TRUE(handed_exit);
        EXPECT_TRUE(handed_exit->success()) << gap.count();
        EXPECT_FALSE(ended(instance)) << gap.count();

        auto quit = run_to_end(brimlatch({"quit"}));
        EXPECT_TRUE(quit.exit.success()) << gap.count();
        auto stopped = instance.wait_until(deadline());
        ASSERT_TRUE(stopped && *stopped) << "the instance did not end after one quit, gap " << gap.count();
        EXPECT_TRUE((*stopped)->success()) << gap.count();
        EXPECT_FALSE(fs::exists(socket())) << gap.count();
    }
}

// What the history holds, newest first, as "kind preview xcount" lines.
std::vector<std::string> history(const fs::path& db_file) {
    static const bl_clipboard::ClipboardModule module;
    const bl_core::Module* const modules[] = {&module};
    auto db = bl_core::Db::open(db_file, modules);
    if (!db) return {"open: " + db.error().message()};
    auto conn = (*db)->conn();
    auto entries = bl_clipboard::list(*conn, std::nullopt, 50);
    if (!entries) return {"list: " + entries.error().message()};
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(fmt::format("{} {} x{}", e.kind, e.preview, e.copy_count));
    return out;
}

TEST_F(Program, RecordsWhatOtherProgramsCopyOnceEach) {
    if (!has_own_display()) return;
    auto options = brimlatch({"--background"});
    options.out = options.err = process::Stdio::Inherit;
    auto program = process::spawn(options);
    ASSERT_TRUE(program) << program.error().message();
    // The watcher's thread says when it listens for changes; a copy made before then is one it never hears of.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && logged("clipboard watcher running (X11 XFixes)"); },
                           deadline()))
        << read_file(log_file());

    // A copy that a password manager marks as secret leaves no trace.
    auto own = bl_platform::selection::Clipboard::open();
    ASSERT_TRUE(own) << own.error().message();
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    ASSERT_TRUE((*own)->set(bl_platform::selection::Which::Clipboard,
                            {{"UTF8_STRING", bytes("hunter2")}, {"x-kde-passwordManagerHint", bytes("secret")}}));
    ASSERT_TRUE(eventually([&] { return logged("skipping selection marked as secret"); }, deadline()));

    const fs::path text = home_ / "note.txt", picture = home_ / "dot.png", listed = home_ / "report.pdf";
    std::ofstream(text) << "docker compose up -d";
    std::ofstream(listed) << "%PDF";
    std::ofstream(home_ / "files.txt") << "file://" << listed.string() << "\n";
    std::vector<std::uint8_t> px(4 * 4 * 3, 120);
    auto png = *support::image::Image::from_pixels({4, 4}, false, px).encode_png();
    std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());

    struct Copy {
        std::string target;
        fs::path file;
        std::vector<std::string> expect;
    };
    const Copy copies[] = {
        {"UTF8_STRING", text, {"text docker compose up -d x1"}},
        {"image/png", picture, {"image image ảnh png 4x4 x1", "text docker compose up -d x1"}},
        {"text/uri-list",
         home_ / "files.txt",
         {"files " + listed.string() + " x1", "image image ảnh png 4x4 x1", "text docker compose up -d x1"}},
        // The same text again is the same entry, moved to the top.
        {"UTF8_STRING",
         text,
         {"text docker compose up -d x2", "files " + listed.string() + " x1", "image image ảnh png 4x4 x1"}},
    };
    for (const auto& c : copies) {
        process::Options xclip;
        xclip.program = "xclip";
        xclip.args = {"-quiet", "-selection", "clipboard", "-target", c.target, "-i", c.file.string()};
        xclip.out = xclip.err = process::Stdio::Null;
        auto owner = process::spawn(xclip);
        ASSERT_TRUE(owner) << owner.error().message();
        EXPECT_TRUE(eventually([&] { return history(data_dir() / "brimlatch.db") == c.expect; }, deadline()))
            << c.target << ": " << fmt::format("{}", fmt::join(history(data_dir() / "brimlatch.db"), " | "));
    }

    auto quit = run_to_end(brimlatch({"quit"}));
    EXPECT_TRUE(quit.exit.success());
    auto ended = program->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << "the program did not end";
    EXPECT_TRUE((*ended)->success());
    EXPECT_TRUE(read_file(log_file()).ends_with(" info brimlatch_lib: stopped\n"));
}

// A copy made while another process holds the database in a write transaction waits for the file; a quit
// meanwhile keeps it, in a file of the user's alone, and the next start stores it, once.
TEST_F(Program, ACopyThatWaitsForAHeldDatabaseOutlivesAQuit) {
    if (!has_own_display()) return;
    auto first = start_background();
    ASSERT_TRUE(first);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "brimlatch.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto owner = copy_elsewhere("copied while the file was held");
    ASSERT_TRUE(owner);
    ASSERT_TRUE(eventually([&] { return logged("copies wait for it"); }, deadline())) << read_file(log_file());
    EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << read_file(log_file());
    EXPECT_TRUE((*ended)->success());
    EXPECT_FALSE(logged("quit left work behind")) << read_file(log_file());
    // Nothing of the copy reached the database, and it waits in its own file.
    const fs::path held = data_dir() / "clipboard-held";
    std::vector<fs::path> waiting;
    for (const auto& e : fs::directory_iterator(held, ec_)) waiting.push_back(e.path());
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(mode_of(held), 0700u);
    EXPECT_EQ(mode_of(waiting[0]), 0600u);
    // The copy's owner goes too: the next start must not see it as a new copy.
    ASSERT_TRUE(owner->signal(SIGTERM));
    ASSERT_TRUE(owner->wait_until(deadline()).value_or(std::nullopt));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(history(data_dir() / "brimlatch.db"), std::vector<std::string>{});

    auto second = start_background();
    ASSERT_TRUE(second);
    const std::vector<std::string> once = {"text copied while the file was held x1"};
    EXPECT_TRUE(eventually([&] { return history(data_dir() / "brimlatch.db") == once; }, deadline()))
        << fmt::format("{}", fmt::join(history(data_dir() / "brimlatch.db"), " | "));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(held, ec_); }, deadline()));
    EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    EXPECT_TRUE(second->wait_until(deadline()).value_or(std::nullopt));
    EXPECT_EQ(history(data_dir() / "brimlatch.db"), once);
}

// The windows that starts which cannot go on show, found by their title.
std::vector<std::string> failure_dialogs() {
    process::Options o;
    o.program = "xdotool";
    o.args = {"search", "--onlyvisible", "--name", "^Brimlatch could not start$"};
    auto found = run_to_end(o);
    std::vector<std::string> ids;
    if (!found.exit.success()) return ids;
    for (std::size_t at = 0, end; (end = found.out.find('\n', at)) != std::string::npos; at = end + 1)
        ids.push_back(found.out.substr(at, end - at));
    return ids;
}

std::optional<std::string> failure_dialog() {
    auto ids = failure_dialogs();
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

bool close_window(const std::string& id) {
    process::Options close;
    close.program = "xdotool";
    close.args = {"windowfocus", "--sync", id, "key", "Escape"};
    return run_to_end(close).exit.success();
}

TEST_F(Program, AFailingStepSaysSoInAWindowAndStopsStartUpWithItsMessage) {
    if (!has_own_display()) return;
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string report;
        std::string advice;  // the first words of what the window and the standard error tell the user to do
        fs::path unchanged;  // a file whose bytes and bits the failed start must leave as they were
        bool wal = false;    // it has a write-ahead log, which stays as it was too; without one, none is made
        bool needs_root = false;
    };
    std::string other_holds;
    sqlite3* other = nullptr;
    constexpr std::string_view damaged = "The file is damaged or belongs to another program.";
    constexpr std::string_view not_ours = "Another user owns this, or another user may change it,";
    constexpr std::string_view in_the_way = "Something of another kind stands at this name:";
    constexpr uid_t kNobody = 65534;
    const fs::path theirs = home_ / "theirs";
    auto foreign_tables = [&](bool wal) {
        fs::create_directories(data_dir());
        ASSERT_EQ(sqlite3_open((data_dir() / "brimlatch.db").c_str(), &other), SQLITE_OK);
        if (wal) {
            ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        ASSERT_EQ(sqlite3_exec(other,
                               "CREATE TABLE settings (id INTEGER, name TEXT); INSERT INTO settings "
                               "VALUES (1, 'theirs')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed as a program that is still running would leave it: its newest rows in the log alone.
        if (wal) sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close(other);
        other = nullptr;
        fs::permissions(data_dir() / "brimlatch.db", fs::perms(0644));
    };
    // A database of ours, made by a start before, with its write-ahead log left by a crash.
    auto ours_with_wal = [&] {
        fs::create_directories(data_dir());
        fs::permissions(data_dir(), fs::perms::owner_all);
        const bl_notes::NotesModule notes;
        const bl_clipboard::ClipboardModule clipboard;
        const bl_core::Module* const modules[] = {&notes, &clipboard};
        ASSERT_TRUE(bl_core::Db::open(data_dir() / "brimlatch.db", modules));
        std::ofstream(data_dir() / "brimlatch.db-wal");
    };
    const Case cases[] = {
        {"database that is not a database",
         [&] {
             fs::create_directories(data_dir());
             std::ofstream(data_dir() / "brimlatch.db") << std::string(4096, 'x');
         },
         "Brimlatch 0.9.0 crashed: Failed to setup app: database error: file is not a database", std::string(damaged),
         data_dir() / "brimlatch.db"},
        {"another program's database", [&] { foreign_tables(false); },
         "Brimlatch 0.9.0 crashed: Failed to setup app: database error: the file holds another program's tables",
         std::string(damaged), data_dir() / "brimlatch.db"},
        {"another program's database in WAL mode", [&] { foreign_tables(true); },
         "Brimlatch 0.9.0 crashed: Failed to setup app: database error: the file holds another program's tables",
         std::string(damaged), data_dir() / "brimlatch.db", true},
        {"database another process holds at the first start",
         [&] {
             fs::create_directories(data_dir());
             ASSERT_EQ(sqlite3_open((data_dir() / "brimlatch.db").c_str(), &other), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         },
         "Brimlatch 0.9.0 crashed: Failed to setup app: database error: database is locked",
         "Another program is using the database.",
         {}},
        {"log folder that cannot be made",
         [&] {
             fs::create_directories(data_dir());
             std::ofstream(data_dir() / "logs") << "in the way";
         },
         "Brimlatch 0.9.0 crashed: Failed to setup app: failed to open the log file: create ",
         std::string(in_the_way),
         {}},
        {"a file where the tray icon's pictures go",
         [&] {
             fs::create_directories(run_dir());
             std::ofstream(run_dir() / "brimlatch-tray") << "in the way";
         },
         fmt::format("Brimlatch 0.9.0 crashed: Failed to setup app: mkdir {}: Not a directory",
                     (run_dir() / "brimlatch-tray").string()),
         std::string(in_the_way),
         {}},
        {"a folder at the database's name",
         [&] { fs::create_directories(data_dir() / "brimlatch.db"); },
         fmt::format("Brimlatch 0.9.0 crashed: Failed to setup app: open {}: Is a directory",
                     (data_dir() / "brimlatch.db").string()),
         std::string(in_the_way),
         {}},
        {"data folder that links to another user's",
         [&] {
             fs::create_directories(theirs);
             fs::create_directories(data_dir().parent_path());
             fs::create_directory_symlink(theirs, data_dir());
             std::ofstream(theirs / "brimlatch.db");
             fs::permissions(theirs / "brimlatch.db", fs::perms(0666));
             ASSERT_EQ(::chown((theirs / "brimlatch.db").c_str(), kNobody, kNobody), 0);
             fs::permissions(theirs, fs::perms(0777));
             ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
         },
         fmt::format("Brimlatch 0.9.0 crashed: Failed to setup app: {}: another user owns it or may change it",
                     data_dir().string()),
         std::string(not_ours), theirs / "brimlatch.db", false, true},
        {"database file of another user",
         [&] {
             fs::create_directories(data_dir());
             std::ofstream(data_dir() / "brimlatch.db");
             ASSERT_EQ(::chown((data_dir() / "brimlatch.db").c_str(), kNobody, kNobody), 0);
         },
         fmt::format("Brimlatch 0.9.0 crashed: Failed to setup app: {}: another user owns it or may change it",
                     (data_dir() / "brimlatch.db").string()),
         std::string(not_ours), data_dir() / "brimlatch.db", false, true},
        {"write-ahead log of another user",
         [&] {
             ours_with_wal();
             ASSERT_EQ(::chown((data_dir() / "brimlatch.db-wal").c_str(), kNobody, kNobody), 0);
         },
         fmt::format("Brimlatch 0.9.0 crashed: Failed to setup app: {}-wal: another user owns it or may change it",
                     (data_dir() / "brimlatch.db").string()),
         std::string(not_ours), data_dir() / "brimlatch.db-wal", false, true},
        {"database linked into a folder the group may write",
         [&] {
             fs::create_directories(data_dir());
             fs::create_directories(home_ / "shared");
             std::ofstream(home_ / "shared" / "brimlatch.db");
             fs::permissions(home_ / "shared", fs::perms(0770));
             fs::create_symlink(home_ / "shared" / "brimlatch.db", data_dir() / "brimlatch.db");
         },
         fmt::format("Brimlatch 0.9.0 crashed: Failed to setup app: {}: another user owns it or may change it",
                     (home_ / "shared").string()),
         std::string(not_ours), home_ / "shared" / "brimlatch.db"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can give a file to another user here\n", c.name.c_str());
            continue;
        }
        fs::remove_all(home_ / ".local");
        fs::remove_all(theirs);
        fs::remove_all(home_ / "shared");
        c.prepare();
        const std::string before = c.unchanged.empty() ? std::string() : read_file(c.unchanged);
        const mode_t bits_before = c.unchanged.empty() ? 0 : mode_of(c.unchanged);
        const fs::path wal = c.unchanged.string() + "-wal";
        const std::string wal_before = c.wal ? read_file(wal) : std::string();
        if (c.wal) {
            ASSERT_FALSE(wal_before.empty()) << c.name;
        }
        auto options = brimlatch({});
        auto child = process::spawn(options);
        ASSERT_TRUE(child) << c.name;
        process::OutputReader reader(std::move(child->out), std::move(child->err));
        // Nobody reads the standard error of a start from a menu: the failure waits on screen until it is closed.
        std::optional<std::string> dialog;
        ASSERT_TRUE(eventually([&] { return (dialog = failure_dialog()).has_value(); }, deadline())) << c.name;
        EXPECT_FALSE(child->wait_until(std::chrono::steady_clock::now()).value_or(std::nullopt)) << c.name;
        EXPECT_TRUE(close_window(*dialog)) << c.name;
        std::string err;
        while (true) {
            auto next = reader.next(deadline());
            if (!next || !std::holds_alternative<process::Chunk>(*next)) break;
            auto& chunk = std::get<process::Chunk>(*next);
            if (chunk.stream == process::Stream::Err) err += chunk.bytes;
        }
        auto exit = child->wait_until(deadline());
        ASSERT_TRUE(exit && *exit) << c.name;
        EXPECT_FALSE((*exit)->signaled) << c.name;
        EXPECT_EQ((*exit)->code, 101) << c.name;
        EXPECT_NE(err.find(c.report), std::string::npos) << c.name << "\n" << err;
        EXPECT_NE(err.find("\n\n" + c.advice), std::string::npos) << c.name << "\n" << err;
        EXPECT_TRUE(read_file(home_ / "brimlatch-crash.log").starts_with(c.report)) << c.name;
        EXPECT_FALSE(fs::exists(socket())) << c.name;
        if (!c.unchanged.empty()) {
            EXPECT_EQ(read_file(c.unchanged), before) << c.name;
            EXPECT_EQ(mode_of(c.unchanged), bits_before) << c.name;
            if (c.wal) {
                EXPECT_EQ(read_file(wal), wal_before) << c.name;
            } else if (!c.unchanged.string().ends_with("-wal")) {
                EXPECT_FALSE(fs::exists(wal)) << c.name;
            }
        }
        if (other != nullptr) {
            sqlite3_close(other);
            other = nullptr;
        }
    }
}

// A damaged database met at the start is recovered from the failure's window: every note that still reads is in the
// database the program then runs on, listed and found as before, and the damaged file is kept as it was beside it.
TEST_F(Program, ADamagedDatabaseIsRecoveredFromTheFailedStartsWindow) {
    if (!has_own_display()) return;
    const fs::path db_file = data_dir() / "brimlatch.db";
    const bl_notes::NotesModule notes;
    const bl_clipboard::ClipboardModule clipboard;
    const bl_core::Module* const modules[] = {&notes, &clipboard};
    {
        ASSERT_TRUE(support::fs::make_private_dir(data_dir()));
        auto db = bl_core::Db::open(db_file, modules);
        ASSERT_TRUE(db) << db.error().message();
        auto conn = (*db)->conn();
        bl_core::hlc::Clock clock("device");
        for (int i = 1; i <= 300; ++i)
            ASSERT_TRUE(bl_notes::repo::create_note(*conn, clock, fmt::format("note {}", i),
                                                    fmt::format("walrus {} {}", i, std::string(300, 'x'))));
    }
    support::testing::damage_a_leaf_of(db_file, "notes", 2);
    std::set<std::string> readable;
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw, "SELECT id FROM notes WHERE seq = ?1", -1, &stmt, nullptr);
        for (int seq = 1; seq <= 300; ++seq) {
            sqlite3_reset(stmt);
            sqlite3_bind_int(stmt, 1, seq);
            if (sqlite3_step(stmt) == SQLITE_ROW)
                readable.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
    }
    ASSERT_GT(readable.size(), 250u);
    ASSERT_LT(readable.size(), 300u);
    const std::string damaged = read_file(db_file);

    auto options = brimlatch({"--background"});
    options.out = options.err = process::Stdio::Null;
    auto child = process::spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    std::optional<std::string> dialog;
    ASSERT_TRUE(eventually([&] { return (dialog = failure_dialog()).has_value(); }, deadline()));
    process::Options recover;
    recover.program = "xdotool";
    recover.args = {"windowfocus", "--sync", *dialog, "key", "Return"};
    ASSERT_TRUE(run_to_end(recover).exit.success());
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
        << read_file(log_file());

    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(data_dir()))
        if (entry.path().filename().native().starts_with("brimlatch.db.damaged-"))
            kept.push_back(entry.path().filename().native());
    std::ranges::sort(kept);
    ASSERT_FALSE(kept.empty());
    for (const auto& name : kept)
        EXPECT_TRUE(name == kept[0] || name == kept[0] + "-wal" || name == kept[0] + "-shm") << name;
    EXPECT_EQ(read_file(data_dir() / kept[0]), damaged);
    EXPECT_FALSE(fs::exists(data_dir() / "brimlatch.db.recovered"));
    {
        auto db = bl_core::Db::open(db_file, modules);
        ASSERT_TRUE(db) << db.error().message();
        auto conn = (*db)->read();
        auto listed = bl_notes::repo::list(*conn, 1000);
        ASSERT_TRUE(listed) << listed.error().message();
        std::set<std::string> ids;
        for (const auto& note : *listed) ids.insert(note.id);
        EXPECT_EQ(ids, readable);
        auto found = bl_notes::repo::search(*conn, "walrus", 1000);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->size(), readable.size());
    }
    EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    auto ended = child->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << "the recovered program did not end";
    EXPECT_TRUE((*ended)->success());
}

// A start that failed holds nothing while its dialog waits to be closed: a second start made then is not handed to
// it but goes on by itself, and either meets the same failure and says so, or, once the user has moved the damaged
// file aside as the dialog advises, becomes the instance. The failed start ends when its dialog is closed.
TEST_F(Program, ASecondStartDuringAFailedStartsDialogIsNotSwallowed) {
    if (!has_own_display()) return;
    for (const bool moved_aside : {false, true}) {
        fs::remove_all(home_ / ".local");
        fs::create_directories(data_dir());
        std::ofstream(data_dir() / "brimlatch.db") << std::string(4096, 'x');
        auto first = process::spawn(brimlatch({"--background"}));
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(eventually([&] { return failure_dialog().has_value(); }, deadline())) << moved_aside;
        const std::string first_dialog = *failure_dialog();
        if (moved_aside) fs::rename(data_dir() / "brimlatch.db", data_dir() / "brimlatch.db.old");

        auto second_options = brimlatch({"show", "notes"});
        second_options.out = second_options.err = process::Stdio::Null;
        auto second = process::spawn(second_options);
        ASSERT_TRUE(second) << second.error().message();
        if (moved_aside) {
            ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Show(Notes)"); }, deadline()))
                << read_file(log_file());
        } else {
            ASSERT_TRUE(eventually([&] { return failure_dialogs().size() == 2; }, deadline()));
        }
        EXPECT_FALSE(second->wait_until(std::chrono::steady_clock::now()).value_or(std::nullopt)) << moved_aside;

        EXPECT_TRUE(close_window(first_dialog));
        auto first_end = first->wait_until(deadline());
        ASSERT_TRUE(first_end && *first_end) << "the failed start outlived its dialog";
        EXPECT_EQ((*first_end)->code, 101);
        if (moved_aside) {
            EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
        } else {
            auto left = failure_dialog();
            ASSERT_TRUE(left);
            EXPECT_TRUE(close_window(*left));
        }
        auto second_end = second->wait_until(deadline());
        ASSERT_TRUE(second_end && *second_end) << moved_aside;
        EXPECT_EQ((*second_end)->code, moved_aside ? 0 : 101);
        EXPECT_FALSE(fs::exists(socket()));
    }
}

// A stored setting that does not read is logged and its default used; the start goes on, and what was stored
// stays, except an id that cannot be one, which a new id replaces for good.
TEST_F(Program, AStoredSettingThatDoesNotReadFallsBackToItsDefault) {
    if (!has_own_display()) return;
    struct Case {
        std::string key;
        std::string stored;
        bool kept;  // the stored text is left as it was
    };
    const Case cases[] = {
        {"ui.language", "garbage{", true},
        {"hotkeys", R"({"notes": 5})", true},
        {"device_id", "42", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(home_ / ".local");
        {
            fs::create_directories(data_dir());
            auto db = bl_core::Db::open(data_dir() / "brimlatch.db", {});
            ASSERT_TRUE(db);
            auto conn = (*db)->conn();
            ASSERT_TRUE(conn && bl_core::settings::set_raw(*conn, c.key, c.stored));
        }
        auto first = process::spawn(brimlatch({"--background"}));
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
            << c.key << "\n"
            << read_file(log_file());
        EXPECT_TRUE(logged(c.key == "device_id"
                               ? "brimlatch_lib: unreadable device id replaced error=\"json error: "
                               : "bl_core::settings: unreadable setting; using its default key=" + c.key))
            << c.key << "\n"
            << read_file(log_file());
        ASSERT_TRUE(run_to_end(brimlatch({"quit"})).exit.success()) << c.key;
        auto ended = first->wait_until(deadline());
        ASSERT_TRUE(ended && *ended) << c.key;
        EXPECT_TRUE((*ended)->success()) << c.key;

        auto db = bl_core::Db::open(data_dir() / "brimlatch.db", {});
        ASSERT_TRUE(db);
        auto conn = (*db)->conn();
        auto now = bl_core::settings::get_raw(*conn, c.key);
        ASSERT_TRUE(now && *now) << c.key;
        if (c.kept) {
            EXPECT_EQ(**now, c.stored) << c.key;
        } else {
            auto id = bl_core::settings::device_id(*conn);
            ASSERT_TRUE(id) << id.error().message();
            EXPECT_EQ(id->size(), 36u) << *id;
        }
    }
}

// A desktop without a tray: the log says so, and a plain start and one in the background, which would otherwise
// leave the program without a face, show the main window.
TEST_F(Program, WithoutATrayHostTheLogSaysSoAndEveryStartShowsTheWindow) {
    if (!has_own_display()) return;
    panel_.reset();
    for (auto [words, performs] : {std::pair{std::vector<std::string>{}, "Launch"}, {{"--background"}, "Background"}}) {
        SCOPED_TRACE(performs);
        const std::size_t before = count("framework::tray: no status-notifier host");
        auto first = process::spawn(brimlatch(words));
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed(performs); }, deadline()))
            << read_file(log_file());
        EXPECT_TRUE(eventually([&] { return count("framework::tray: no status-notifier host") > before; }, deadline()))
            << read_file(log_file());
        EXPECT_TRUE(eventually([&] { return main_window_visible(); }, deadline()));
        ASSERT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
        EXPECT_TRUE(first->wait_until(deadline()).value_or(std::nullopt));
        ASSERT_TRUE(eventually([&] { return !main_window_visible(); }, deadline()));
    }
}

// With the keyring locked at start, the sync thread's first read brings up the desktop's unlock prompt and waits
// for it; the window still comes up as at any start, and quit ends the program with the prompt unanswered.
TEST_F(Program, ALockedKeyringAtStartHoldsNeitherTheWindowNorQuit) {
    if (!has_own_display()) return;
    support::testing::KeyringDaemon keyring(home_ / "keyring");
    store_sync_setup("http://127.0.0.1:9");
    keyring.lock();
    auto first = process::spawn(brimlatch({}));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(eventually([&] { return main_window_visible(); }, deadline())) << read_file(log_file());
    EXPECT_TRUE(eventually([&] { return performed("Launch"); }, deadline())) << read_file(log_file());
    ASSERT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    EXPECT_TRUE(first->wait_until(deadline()).value_or(std::nullopt)) << read_file(log_file());
}

TEST_F(Program, AHotkeyAnotherProgramHoldsIsLoggedAndStartUpGoesOn) {
    if (!has_own_display()) return;
    framework::testing::OtherClient other;
    ASSERT_TRUE(other.grab(other.keycode(0x76), other.super_alt()));  // v
    auto first = process::spawn(brimlatch({"--background"}));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
        << read_file(log_file());
    EXPECT_TRUE(
        logged("error brimlatch_lib: hotkey registration failed "
               "error=\"Super+Alt+V: another program already holds this key combination\""))
        << read_file(log_file());
    // The notes hotkey before it was kept.
    ASSERT_TRUE(framework::testing::xdotool({"key", "super+alt+n"}));
    EXPECT_TRUE(eventually([&] { return main_window_visible(); }, deadline())) << read_file(log_file());
    ASSERT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    EXPECT_TRUE(first->wait_until(deadline()).value_or(std::nullopt));
}

TEST_F(Program, WithoutAHotkeyMechanismStartUpOnlyWarns) {
    if (!has_own_display()) return;
    auto options = brimlatch({"--background"});
    options.env.emplace_back("XDG_SESSION_TYPE", "wayland");
    options.env.emplace_back("XDG_CURRENT_DESKTOP", "KDE");
    auto first = process::spawn(options);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
        << read_file(log_file());
    EXPECT_TRUE(logged("strategy=Manual"));
    EXPECT_TRUE(
        logged("warning brimlatch_lib::hotkeys: no global hotkey mechanism for this session; "
               "bind `brimlatch toggle <target>` manually"))
        << read_file(log_file());
    EXPECT_FALSE(logged("hotkey registration failed"));
    ASSERT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    EXPECT_TRUE(first->wait_until(deadline()).value_or(std::nullopt));
    EXPECT_FALSE(logged("failed to unregister hotkeys"));
}

TEST_F(Program, GnomeRunsOurKeybindingsCommandIntoTheRunningProgramAndTheyGoAtExit) {
    if (!has_own_display()) return;
    namespace gnome = bl_platform::gnome;
    // The program runs from a folder whose name a shell would split and unquote.
    auto folder = home_ / "my apps" / "o'brien \"x\"";
    fs::create_directories(folder);
    const auto exe = folder / "brimlatch";
    // The program is two files: the entry program and the desktop part it loads from its own folder.
    for (const char* file : {"brimlatch", "libbrimlatch-desktop.so"})
        fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / file, folder / file);
    auto with_gnome = [&](process::Options o) {
        o.env.emplace_back("XDG_SESSION_TYPE", "wayland");
        o.env.emplace_back("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
        o.env.emplace_back("GSETTINGS_BACKEND", "keyfile");
        o.env.emplace_back("XDG_CONFIG_HOME", (home_ / "config").string());
        return o;
    };
    auto first_options = with_gnome(brimlatch({"--background"}));
    first_options.program = exe.string();
    auto first = process::spawn(first_options);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
        << read_file(log_file());
    EXPECT_TRUE(logged("strategy=GnomeKeybinding"));

    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    gnome::GsettingsCli cli;
    EXPECT_EQ(
        gnome::parse_strv(cli.get(gnome::kMediaKeys, gnome::kCustomList).value_or("")),
        (std::vector<std::string>{gnome::path_for("notes"), gnome::path_for("clipboard"), gnome::path_for("ports")}));
    auto stored = gnome::quoted_strings(
        cli.get(gnome::entry_schema(gnome::path_for("clipboard")), "command").value_or(""));
    ASSERT_EQ(stored.size(), 1u);

    // What GNOME does with it: split it the way a shell would, and run it.
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(stored[0].c_str(), &argc, &argv, nullptr)) << stored[0];
    std::vector<std::string> words(argv, argv + argc);
    g_strfreev(argv);
    ASSERT_EQ(words, (std::vector<std::string>{exe.string(), "toggle", "clipboard"}));
    auto pressed = with_gnome(brimlatch({words.begin() + 1, words.end()}));
    pressed.program = words[0];
    auto ran = run_to_end(pressed);
    EXPECT_TRUE(ran.exit.success()) << ran.err;
    EXPECT_TRUE(eventually([&] { return performed("Toggle(Clipboard)"); }, deadline())) << read_file(log_file());

    ASSERT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    EXPECT_TRUE(first->wait_until(deadline()).value_or(std::nullopt));
    EXPECT_EQ(cli.get(gnome::kMediaKeys, gnome::kCustomList).value_or(""), "@as []");
    EXPECT_EQ(cli.get(gnome::entry_schema(gnome::path_for("clipboard")), "command").value_or(""), "''");
}

// The item's entry with that label in its menu, once the menu shows it.
std::optional<int> entry(const framework::testing::TrayItem& item, const std::string& label) {
    std::optional<int> id;
    eventually(
        [&] {
            for (const auto& e :
                 framework::testing::menu_layout(item).value_or(std::vector<framework::testing::MenuEntry>{}))
                if (e.label == label) id = e.id;
            return id.has_value();
        },
        deadline());
    return id;
}

TEST_F(Program, ABackgroundStartShowsItsItemWhoseMenuOpensAToolAndQuits) {
    if (!has_own_display()) return;
    auto& watcher = *panel_;
    ASSERT_TRUE(watcher.owned());
    auto first = process::spawn(brimlatch({"--background"}));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return !watcher.items().empty() && performed("Background"); }, deadline()))
        << read_file(log_file());
    auto item = watcher.items().front();
    auto props = framework::testing::item_properties(item);
    EXPECT_EQ(props["Id"], "brimlatch");
    EXPECT_FALSE(main_window_visible());
    // The item shows the program's own icon, the picture its windows show.
    ASSERT_TRUE(eventually([&] { return !(props = framework::testing::item_properties(item))["IconName"].empty(); },
                           deadline()));
    auto shown = read_file(fs::path(props["IconThemePath"]) / (props["IconName"] + ".png"));
    auto ours = read_file(support::testing::source_dir() / "app/resources/brimlatch.png");
    auto pixels = [](const std::string& png) {
        auto image = support::image::Image::decode(
            std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
        return image ? image->rgba() : support::image::Bytes{};
    };
    ASSERT_FALSE(pixels(ours).empty());
    EXPECT_EQ(pixels(shown), pixels(ours));

    auto notes = entry(item, "Notes");
    ASSERT_TRUE(notes);
    ASSERT_TRUE(framework::testing::click(item, *notes));
    EXPECT_TRUE(eventually([&] { return main_window_visible(); }, deadline()));

    auto quit = entry(item, "Quit Brimlatch");
    ASSERT_TRUE(quit);
    ASSERT_TRUE(framework::testing::click(item, *quit));
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << "the program did not end";
    EXPECT_TRUE((*ended)->success());
    EXPECT_FALSE(fs::exists(socket()));
    std::string log = read_file(log_file());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.substr(log.rfind('\n', log.size() - 2) + 1).ends_with(" info brimlatch_lib: stopped\n")) << log;
}

TEST_F(Program, ASecondStartWhoseSocketIsGoneReachesTheFirstOverTheBus) {
    if (!has_own_display()) return;
    auto first = process::spawn(brimlatch({"--background"}));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
        << read_file(log_file());
    fs::remove(socket());

    auto second = run_to_end(brimlatch({"show", "notes"}));
    EXPECT_TRUE(second.exit.success()) << second.err;
    EXPECT_TRUE(eventually([&] { return performed("Show(Notes)") && main_window_visible(); }, deadline()))
        << read_file(log_file());
    // One instance: the second start ended and the first goes on, the only one to have the database.
    EXPECT_FALSE(first->wait_until(std::chrono::steady_clock::now()).value_or(std::nullopt));
    EXPECT_FALSE(logged("single instance over the session bus unavailable"));

    ASSERT_TRUE(first->signal(SIGTERM));
    EXPECT_TRUE(first->wait_until(deadline()).value_or(std::nullopt));
}

TEST_F(Program, QuitReachesAnInstanceThatOnlyTheBusReaches) {
    if (!has_own_display()) return;
    auto first = start_background();
    ASSERT_TRUE(first);
    fs::remove(socket());
    auto quit = run_to_end(brimlatch({"quit"}));
    EXPECT_TRUE(quit.exit.success()) << quit.err;
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << "the instance did not quit\n" << read_file(log_file());
    EXPECT_TRUE((*ended)->success());
    EXPECT_TRUE(read_file(log_file()).ends_with(" info brimlatch_lib: stopped\n"));
}

// A logout, a kill or Ctrl+C in the terminal end the program as the tray's Quit does.
TEST_F(Program, TerminationSignalsQuitLikeTheTray) {
    if (!has_own_display()) return;
    for (int sig : {SIGTERM, SIGINT}) {
        auto first = start_background();
        ASSERT_TRUE(first) << sig;
        ASSERT_TRUE(first->signal(sig));
        auto ended = first->wait_until(deadline());
        ASSERT_TRUE(ended && *ended) << sig;
        EXPECT_TRUE((*ended)->success()) << sig;
        EXPECT_TRUE(read_file(log_file()).ends_with(" info brimlatch_lib: stopped\n")) << sig << read_file(log_file());
        EXPECT_FALSE(fs::exists(socket())) << sig;
    }
}

// A quit made while another start is still coming up, before it listens, is that start's to perform. The test
// holds the start short of its set-up, as an instance still ending would, until the quit waits for it.
TEST_F(Program, AQuitDuringAStartEndsThatStart) {
    if (!has_own_display()) return;
    auto ending = support::fs::lock_exclusive(run_dir() / "brimlatch.sock.instance");
    ASSERT_TRUE(ending) << ending.error().message();
    auto options = brimlatch({"--background"});
    options.out = options.err = process::Stdio::Inherit;
    auto first = process::spawn(options);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(run_dir() / "brimlatch.sock.lock"); }, deadline()));
    auto quit = process::spawn(brimlatch({"quit"}));
    ASSERT_TRUE(quit) << quit.error().message();
    // The quit waits on the start's claim once it holds the claim's file open.
    auto waits = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(fs::path("/proc") / std::to_string(quit->pid()) / "fd", ec), end;
             !ec && it != end; it.increment(ec))
            if (fs::read_symlink(it->path(), ec) == run_dir() / "brimlatch.sock.lock") return true;
        return false;
    };
    ASSERT_TRUE(eventually(waits, deadline()));
    EXPECT_FALSE(fs::exists(socket()));
    ending->reset();
    auto quit_end = quit->wait_until(deadline());
    ASSERT_TRUE(quit_end && *quit_end);
    EXPECT_TRUE((*quit_end)->success());
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended) << "the start stayed after the quit\n" << read_file(log_file());
    EXPECT_TRUE((*ended)->success());
    EXPECT_TRUE(performed("Quit")) << read_file(log_file());
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Program, WithoutASessionBusStartUpWarnsAndTheSocketHandsOver) {
    if (!has_own_display()) return;
    auto first = process::spawn(no_bus(brimlatch({"--background"})));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
        << read_file(log_file());
    EXPECT_TRUE(logged("brimlatch_lib: single instance over the session bus unavailable error="))
        << read_file(log_file());

    EXPECT_TRUE(run_to_end(no_bus(brimlatch({"show", "notes"}))).exit.success());
    EXPECT_TRUE(eventually([&] { return performed("Show(Notes)"); }, deadline()));
    ASSERT_TRUE(run_to_end(no_bus(brimlatch({"quit"}))).exit.success());
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((*ended)->success());
}


// The peak of a process's resident memory, in KiB.
long peak_kib(pid_t pid) {
    const std::string status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// What a process of this user can send on either road is bounded: a line without end, a huge word, a million
// separators, and a crowd of connections that send nothing. After each, a real start's words are still taken at
// once, the instance grew by no more than the road must carry, and its log by no more than a cut of the text.
TEST_F(Program, TheHandOverTakesOnlyBoundedInputOnBothRoads) {
    if (!has_own_display()) return;
    auto first = start_background();
    ASSERT_TRUE(first);
    constexpr std::size_t kMiB = 1024 * 1024;
    // Sends on the socket until the instance stops reading; a refusal midway is the point.
    auto send_socket = [&](const std::string& bytes) {
        auto conn = support::socket::connect_unix(socket());
        ASSERT_TRUE(conn) << conn.error().message();
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t n = ::send(conn->get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    };
    // A call of the bus road from a connection of its own, as another program of the user's would make it.
    auto call_bus = [&](const std::vector<std::string>& words) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_TRUE(address) << error->message;
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        ASSERT_TRUE(conn) << error->message;
        std::vector<const char*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        GVariant* list = g_variant_new_strv(argv.data(), static_cast<gssize>(argv.size()));
        GVariant* reply = g_dbus_connection_call_sync(
            conn, "dev.brimlatch.app.SingleInstance", "/dev/brimlatch/app/SingleInstance",
            "dev.brimlatch.SingleInstance", "Forward", g_variant_new("(@ass)", list, "/"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 120'000, nullptr, &error);
        EXPECT_FALSE(reply) << "the instance took a call beyond the bounds";
        if (reply) g_variant_unref(reply);
        EXPECT_TRUE(error && g_dbus_error_is_remote_error(error)) << (error ? error->message : "");
        if (error) {
            gchar* name = g_dbus_error_get_remote_error(error);
            EXPECT_STREQ(name, "org.freedesktop.DBus.Error.LimitsExceeded");
            g_free(name);
            g_error_free(error);
        }
        g_object_unref(conn);
    };
    const std::string huge(60 * kMiB, 'w');
    struct Case {
        std::string name;
        std::function<void()> send;
        std::size_t may_grow;  // what the road must take in before it can refuse, and the window the show opens
        std::string show;      // the real start's target, and its word as the log names it
        std::string performed;
    };
    std::vector<support::Fd> idle;
    // A window shown for the first time takes memory of its own (16 MiB and more was seen); what an unbounded road
    // takes in is several times the 60-64 MiB sent.
    constexpr std::size_t socket_may_grow = 40 * kMiB;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers pad every allocation and keep freed memory a while: what a road takes in weighs several times
    // as much there (the bus's million words: 405 MiB against some 100 MiB).
    constexpr std::size_t kSanitizerWeight = 4;
#else
    constexpr std::size_t kSanitizerWeight = 1;
#endif
    const Case cases[] = {
        {"socket: a line without end", [&] { send_socket(std::string(64 * kMiB, 'x')); }, socket_may_grow, "notes",
         "Show(Notes)"},
        {"socket: a huge word", [&] { send_socket("1\x1eshow\x1f" + huge + "\n"); }, socket_may_grow, "clipboard",
         "Show(Clipboard)"},
        {"socket: a million separators", [&] { send_socket("1\x1e" + std::string(1'000'000, '\x1f') + "\n"); },
         socket_may_grow, "ports", "Show(Ports)"},
        {"socket: forty idle clients",
         [&] {
             for (int i = 0; i < 40; ++i) {
                 auto conn = support::socket::connect_unix(socket());
                 ASSERT_TRUE(conn);
                 idle.push_back(std::move(*conn));
             }
         },
         socket_may_grow, "ai", "Show(Ai)"},
        {"bus: a huge word",
         [&] {
             call_bus({"brimlatch", "show", huge});
         },
         4 * huge.size(), "system", "Show(System)"},
        // The bus library makes an object of each word before any handler sees the call.
        {"bus: a million separators", [&] { call_bus(std::vector<std::string>(1'000'000, "")); }, 256 * kMiB,
         "versions", "Show(Versions)"},
    };
    for (const auto& c : cases) {
        const long before = peak_kib(first->pid());
        const auto log_before = fs::file_size(log_file());
        c.send();
        auto shown = run_to_end(brimlatch({"show", c.show}));
        EXPECT_TRUE(shown.exit.success()) << c.name << ": " << shown.err;
        EXPECT_TRUE(eventually([&] { return performed(c.performed); }, deadline())) << c.name;
        EXPECT_LT(peak_kib(first->pid()) - before, static_cast<long>(c.may_grow * kSanitizerWeight / 1024)) << c.name;
        EXPECT_LT(fs::file_size(log_file()) - log_before, 64u * 1024) << c.name;
    }
    idle.clear();
    EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended);
}

// An instance whose socket file was deleted, with no session bus to find it by, can take no words; a new start
// must neither wait for it forever nor become a second instance beside it.
TEST_F(Program, AnInstanceThatCannotBeReachedIsNamedAndLeftRunning) {
    if (!has_own_display()) return;
    auto first = process::spawn(no_bus(brimlatch({"--background"})));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
        << read_file(log_file());
    fs::remove(socket());

    auto second = run_to_end(no_bus(brimlatch({"show", "notes"})));
    EXPECT_EQ(second.exit.code, 1) << second.err;
    EXPECT_NE(second.err.find("another instance is running but cannot be reached"), std::string::npos) << second.err;
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_FALSE(performed("Show(Notes)"));
    EXPECT_FALSE(first->wait_until(std::chrono::steady_clock::now()).value_or(std::nullopt));

    ASSERT_TRUE(first->signal(SIGTERM));
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended);
}

// What quitting must never wait for: a server that holds the connection of the sync pass under way, and a named
// pipe that another program put at the Claude login's name. In each case `quit` ends the instance within a few
// seconds and the next start comes up as the new instance.
class Quitting : public Program {
protected:
    // The instance's own work is over once it logs that it stopped; what its process does after that (a
    // sanitizer build's leak check takes seconds on a loaded machine) is waited for with the usual patience.
    void quit_ends_it_at_once_and_the_next_start_comes_up(process::Child& first) {
        const std::size_t stopped_before = count(kStopped);
        EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
        EXPECT_TRUE(eventually([&] { return count(kStopped) > stopped_before; },
                               std::chrono::steady_clock::now() + kFewSeconds))
            << "the instance had not stopped " << kFewSeconds.count() << " s after quit\n"
            << read_file(log_file());
        auto ended = first.wait_until(deadline());
        ASSERT_TRUE(ended && *ended) << "the instance was still there after it stopped\n" << read_file(log_file());
        EXPECT_TRUE((*ended)->success());
        auto next = start_background();
        ASSERT_TRUE(next);
        EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
        auto next_ended = next->wait_until(deadline());
        EXPECT_TRUE(next_ended && *next_ended) << "the next instance did not quit either";
    }

    static constexpr auto kFewSeconds = std::chrono::seconds(10);
    static constexpr std::string_view kStopped = "brimlatch_lib: stopped";
};

TEST_F(Quitting, ASyncServerThatHoldsTheConnection) {
    if (!has_own_display()) return;
    auto server = support::testing::RawHttpServer::holding("");
    support::testing::KeyringDaemon keyring(home_ / "keyring");
    store_sync_setup(server->url());
    auto first = start_background();
    ASSERT_TRUE(first);
    // The first pass, 3 s after the start, is under way once the server holds its request.
    ASSERT_TRUE(eventually([&] { return !server->requests().empty(); }, deadline())) << read_file(log_file());
    quit_ends_it_at_once_and_the_next_start_comes_up(*first);
}

TEST_F(Quitting, ANamedPipeAtTheClaudeLogin) {
    if (!has_own_display()) return;
    fs::create_directories(home_ / ".claude");
    ASSERT_EQ(::mkfifo((home_ / ".claude" / ".credentials.json").c_str(), 0600), 0);
    auto first = start_background();
    ASSERT_TRUE(first);
    // The thread's first refresh, right after the start, reads the login and is over without waiting for a writer.
    ASSERT_TRUE(eventually([&] { return logged("ai usage refreshed"); }, deadline())) << read_file(log_file());
    quit_ends_it_at_once_and_the_next_start_comes_up(*first);
}

// The processes whose environment names this home, among those of the given names.
std::vector<pid_t> processes_of(const fs::path& home, std::initializer_list<std::string_view> names) {
    std::vector<pid_t> found;
    const std::string marker = "HOME=" + home.string();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = read_file(it->path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (std::ranges::find(names, comm) == names.end()) continue;
        const std::string environ = read_file(it->path() / "environ");
        for (std::size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
            if (environ.compare(at, environ.find('\0', at) - at, marker) == 0) found.push_back(std::stoi(pid));
            if (environ.find('\0', at) == std::string::npos) break;
        }
    }
    return found;
}

// A login shell whose start-up file never ends ignores the cancel's SIGTERM, as interactive shells do: the probe
// of the versions tab is still under way when the user quits, and nothing of it may outlive the program.
TEST_F(Quitting, AProbeOfAStartUpFileThatNeverEnds) {
    if (!has_own_display()) return;
    struct Case {
        std::string name;
        std::function<void()> make_profile;
        std::initializer_list<std::string_view> shows;  // the processes that show the probe under way
    };
    const Case cases[] = {
        {"a loop", [&] { std::ofstream(home_ / ".profile") << "while :; do sleep 1; done\n"; }, {"sleep"}},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo((home_ / ".profile").c_str(), 0600), 0); }, {"bash"}},
    };
    // Past the welcome screen, the versions tab opens and scans at once.
    ASSERT_NO_FATAL_FAILURE(store_setting("onboarding.done", "true"));
    for (const auto& c : cases) {
        fs::remove(home_ / ".profile");
        c.make_profile();
        auto first = start_background();
        ASSERT_TRUE(first) << c.name;
        EXPECT_TRUE(run_to_end(brimlatch({"show", "versions"})).exit.success()) << c.name;
        ASSERT_TRUE(eventually([&] { return !processes_of(home_.path(), c.shows).empty(); }, deadline()))
            << c.name << "\n"
            << read_file(log_file());
        const std::size_t stopped_before = count(kStopped);
        EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success()) << c.name;
        auto ended = first->wait_until(deadline());
        ASSERT_TRUE(ended && *ended) << c.name;
        EXPECT_GT(count(kStopped), stopped_before) << c.name;
        EXPECT_TRUE(eventually(
            [&] {
                return processes_of(home_.path(), {"bash", "sleep"}).empty();
            },
            std::chrono::steady_clock::now() + 1s))
            << c.name << ": the probe outlived the program";
    }
}

// A service thread that stays inside a system call past the bound does not keep the process: quit still ends it
// within a few seconds and says what it left. The library preloaded holds the AI usage thread's first open of the
// Claude login for good.
TEST_F(Quitting, AServiceThreadHeldInASystemCall) {
    if (!has_own_display()) return;
    fs::create_directories(home_ / ".claude");
    std::ofstream(home_ / ".claude" / ".credentials.json") << "{}";
    const fs::path stalled = home_ / "stalled";
    extra_env_ = {{"LD_PRELOAD", (fs::read_symlink("/proc/self/exe").parent_path() / "libbl_stall_open.so").string()},
                  {"BL_STALL_THREAD", "bl-ai-usage"},
                  {"BL_STALL_FILE", ".credentials.json"},
                  {"BL_STALL_MARK", stalled.string()},
                  // The sanitizers' runtime wants to be the first library; this one asks nothing of it.
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    auto first = start_background();
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return fs::exists(stalled); }, deadline())) << read_file(log_file());
    const std::size_t stopped_before = count(kStopped);
    EXPECT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    EXPECT_TRUE(
        eventually([&] { return count(kStopped) > stopped_before; }, std::chrono::steady_clock::now() + kFewSeconds))
        << read_file(log_file());
    EXPECT_TRUE(logged("brimlatch_lib: quit left work behind waiting_for=bl-ai-usage")) << read_file(log_file());
    auto ended = first->wait_until(deadline());
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((*ended)->success());
}

// The same when the thread is held inside a write of the database while it holds the connection, past the
// bound and the database's own grace: the process still ends, says so, and the file opens at the next start.
TEST_F(Quitting, AThreadThatKeepsTheDatabasePastTheDeadline) {
    if (!has_own_display()) return;
    const fs::path stalled = home_ / "stalled";
    extra_env_ = {{"LD_PRELOAD", (fs::read_symlink("/proc/self/exe").parent_path() / "libbl_stall_open.so").string()},
                  {"BL_STALL_THREAD", "bl-clipboard"},
                  {"BL_STALL_CALL", "pwrite64"},
                  {"BL_STALL_FILE", "brimlatch.db-wal"},
                  {"BL_STALL_MARK", stalled.string()},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    auto first = start_background();
    ASSERT_TRUE(first);
    // A copy in another program makes the clipboard thread store it.
    auto owner = copy_elsewhere("held in the write");
    ASSERT_TRUE(owner);
    ASSERT_TRUE(eventually([&] { return fs::exists(stalled); }, deadline())) << read_file(log_file());
    extra_env_.clear();
    quit_ends_it_at_once_and_the_next_start_comes_up(*first);
    EXPECT_TRUE(logged("brimlatch_lib: quit left work behind")) << read_file(log_file());
    EXPECT_TRUE(logged("brimlatch_lib: the database was still in use at quit")) << read_file(log_file());
}

}  // namespace

// An earlier folder holding a language the start-up cannot read: the import leaves it behind and the program runs.
TEST_F(Program, AnEarlierLanguageTheStartUpWouldRefuseIsLeftBehind) {
    if (!has_own_display()) return;
    const fs::path earlier = data_dir().parent_path() / "dev.brimlatch.desktop";
    {
        fs::create_directories(earlier);
        auto db = bl_core::Db::open(earlier / "brimlatch.db", {});
        ASSERT_TRUE(db);
        auto conn = (*db)->conn();
        ASSERT_TRUE(conn && bl_core::settings::set_raw(*conn, "ui.language", "\"EN\""));
    }
    auto first = process::spawn(brimlatch({"--background"}));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()) && performed("Background"); }, deadline()))
        << read_file(log_file());
    EXPECT_TRUE(logged(
        fmt::format("brimlatch_lib::legacy: earlier setting not copied from={} key=ui.language", earlier.string())))
        << read_file(log_file());
    EXPECT_TRUE(logged("brimlatch_lib::legacy: imported earlier data from=")) << read_file(log_file());
    EXPECT_TRUE(fs::exists(earlier / "IMPORTED-INTO-BRIMLATCH.txt"));
    ASSERT_TRUE(run_to_end(brimlatch({"quit"})).exit.success());
    EXPECT_TRUE(first->wait_until(deadline()).value_or(std::nullopt));
}
