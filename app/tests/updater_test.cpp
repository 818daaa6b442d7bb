// The update service and its commands over the real dispatcher and the framework's updater, against a loopback
// release channel whose packages minisign signed.
#include <sqlite3.h>

#include <condition_variable>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bl_core/settings.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/services/updater.hpp"
#include "command_harness.hpp"
#include "log_lines.hpp"
#include "release_channel.hpp"
#include "support/testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brimlatch_lib;
using namespace brimlatch_lib::services::updater;
using framework::testing::ReleaseChannel;
using framework::testing::read_text;
using framework::testing::write_text;
using support::json::Json;

// What the service told the pages and the tray, as it told them.
struct Heard {
    // Guards `infos` and `relabels`, since the service calls its seams from its own threads while
    // a test thread reads or waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> infos;
    int relabels = 0;

    void add(const Json& info) {
        std::lock_guard lock(mutex);
        infos.push_back(info);
        changed.notify_all();
    }
    // Takes just the `status` member of each info, copied under the lock, so a test can compare
    // the sequence while further infos may still arrive.
    std::vector<Json> statuses() {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const auto& i : infos) out.push_back(i["status"]);
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return infos.size();
    }
    // Until `n` infos were told, or ten seconds passed.
    bool wait_for(std::size_t n) {
        // The predicate is checked before sleeping, so infos told earlier count too. On a timeout
        // the result is false; the pacing hooks below ignore it, so an info that never comes slows
        // a test down instead of hanging it.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return infos.size() >= n; });
    }
};

// Holds the release channel's answer until opened: `hold` is the answer's hook, `asked` waits until it runs.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags stay set once true, so either side may come first: a gate opened early lets the
    // hook pass at once, and `asked` returns at once if the hook is already running.
    bool opened = false, held = false;

    std::function<void()> hold() {
        // The hook captures `this`, so the gate has to outlive any request that may still run it.
        return [this] {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            // After ten seconds the answer goes out even if nobody opened the gate, which keeps a
            // failing test from blocking the channel for good.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return opened; });
        };
    }
    bool asked() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
    }
    void open() {
        {
            // The flag changes under the lock so that a waiter cannot test it, find it false and
            // then sleep through the notification.
            std::lock_guard lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }
};

std::string elf(std::string_view release, std::size_t size = 0) {
    // The literal is in two pieces because a hex escape takes as many hex digits as follow it, and
    // the `E` of `ELF` would be read as one of them.
    std::string out = std::string(
                          "\x7f"
                          "ELF") +
                      "release " + std::string(release);
    if (out.size() < size) out.resize(size, '.');
    return out;
}

// Members are destroyed in reverse order, so `heard`, `exec_seen` and `cleanups` go before `state`
// and `app`. The seams and the updater configuration hold shared copies of them and can still be
// called during that teardown. `channel` comes first because the paths of the later members lie in
// its directory.
struct Updates : ::testing::Test {
    ReleaseChannel channel;
    std::unique_ptr<framework::App> app = harness::bare_app(channel.dir / "data");
    harness::Commands commands{*app};
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    fs::path appimage = channel.dir / "apps" / "Brimlatch.AppImage";
    std::shared_ptr<std::vector<std::string>> exec_seen = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::atomic<int>> cleanups = std::make_shared<std::atomic<int>>(0);
    // The tests need a platform the framework has a target name for. With `-appimage` added it is
    // the key under which `offer` lists the package in the manifest.
    std::string target = *framework::platform_target();
    // Numbers the database files so that each one opened in a test is new: `SetUp` uses
    // `db0.sqlite`, and a test that opens its own goes on from 1.
    int published = 0;

    void SetUp() override { make_state({}); }

    // The state over a fresh database holding `stored` under the automatic-check key, when it is not empty.
    void make_state(const std::string& stored) {
        fs::create_directories(channel.dir / "data");
        fs::create_directories(appimage.parent_path());
        // The installed image starts as release 0.9.0, so reading the file back later shows
        // whether an install replaced it.
        write_text(appimage, elf("0.9.0"));
        auto db = bl_core::Db::open(channel.dir / "data" / fmt::format("db{}.sqlite", published++), {});
        if (!db) throw std::runtime_error(db.error().message());
        // The state takes the switch as a constructor argument, so it is read from the database
        // first. The connection lives in its own block and is given up before `db` is moved into
        // the state.
        bool auto_check = true;
        {
            auto conn = (*db)->conn();
            if (!stored.empty() && !bl_core::settings::set_raw(*conn, kAutoCheckKey, stored))
                throw std::runtime_error("set");
            auto_check = UpdateService::read_auto_check(*conn);
        }
        std::unique_ptr<bl_clipboard::ClipboardService> clipboard;
        {
            auto conn = (*db)->conn();
            clipboard = services::clipboard::make_service(*app, *conn, channel.dir / "data" / state::kClipboardFolder);
        }
        state = std::make_shared<state::AppState>(std::move(*db), channel.dir / "data", "device", std::move(clipboard),
                                                  i18n::LangPref::En, bl_platform::session::Session{},
                                                  services::hotkeys::HotkeyConfig{}, auto_check);
        // The init captures copy the shared pointers instead of capturing the fixture, so these
        // callbacks do not depend on its lifetime. They are set before the state is handed to the
        // application and before a command can reach it.
        state->updater.seams.emit = [heard = heard](framework::App&, const Json& info) { heard->add(info); };
        state->updater.seams.relabel = [heard = heard](framework::App&) {
            std::lock_guard lock(heard->mutex);
            ++heard->relabels;
        };
        state->updater.seams.cleanup = [cleanups = cleanups] { ++*cleanups; };
        // A fixed clock makes `checkedAt` predictable: an up-to-date check reports exactly
        // 1700000000123.
        state->updater.seams.now_ms = [] { return std::int64_t{1'700'000'000'123}; };
        app->manage(state);
        auto config = channel.config();
        config.installed = {framework::Installed::Kind::AppImage, appimage};
        // The first argument is the old program path, which a restart replaces with the image's
        // path; the rest is passed on.
        config.args = {"/usr/bin/brimlatch", "--background"};
        // A real exec does not return when it succeeds. This one records the program followed by
        // its arguments and returns an error text, so an install that did everything right still
        // ends in the `error` state with that text.
        config.exec = [seen = exec_seen](const std::string& program, std::vector<std::string> argv) {
            *seen = argv;
            seen->insert(seen->begin(), program);
            return std::string("the test stands in for exec");
        };
        // The configuration is captured by value and a new updater is built from it at each call,
        // so a later change to the local `config` would have no effect.
        app->plugins().updater = [config] { return framework::signed_updater(config); };
        commands::register_all(commands.dispatcher());
    }

    // A release of `bytes`, signed for `signed_for`, offered by the primary endpoint's manifest.
    void offer(const std::string& bytes, const std::string& signed_for = "1.1.0", framework::testing::Package how = {},
               const std::string& extra = "") {
        // The same bytes are written to a file for signing and handed to the channel for serving,
        // so the signature fits the download whatever `signed_for` says.
        const auto file = channel.dir / "upload";
        write_text(file, bytes);
        how.bytes = bytes;
        const std::string url = channel.publish("app", std::move(how));
        // The signature carries its own version, while the manifest below says 1.1.0 in any case.
        // Passing "0.8.0" therefore gives a release that a check accepts and an install refuses.
        const std::string sig = channel.key.sign(file, "timestamp:1\tversion:" + signed_for);
        // Index 0 is the primary endpoint and index 1 the fallback, here and in the tests below.
        channel.answer(0, {200, ReleaseChannel::manifest("1.1.0", target + "-appimage", url, sig, extra)});
    }

    std::string status() { return commands.value("update_status")["status"].dump(); }
};

TEST(UpdateStatusJson, EveryStateWithItsFieldsInOrder) {
    struct Case {
        UpdateStatus status;
        std::string expect;
    };
    // The edge cases are a negative time, null next to empty notes, and a total of 2^64 - 1, which
    // would come out wrong through a signed integer. The languages go in as fr, de, de-AT and come
    // out sorted as de, de-AT, fr.
    const Case cases[] = {
        {status::Idle{}, R"({"state":"idle"})"},
        {status::Checking{}, R"({"state":"checking"})"},
        {status::UpToDate{-5}, R"({"state":"upToDate","checkedAt":-5})"},
        {status::Available{"1.1.0", std::nullopt, "", {}},
         R"({"state":"available","version":"1.1.0","notes":null,"notesVi":"","notesI18n":{}})"},
        {status::Available{"1.1.0", "n", std::nullopt, {{"fr", "b"}, {"de", "a"}, {"de-AT", "c"}}},
         R"({"state":"available","version":"1.1.0","notes":"n","notesVi":null,"notesI18n":{"de":"a","de-AT":"c","fr":"b"}})"},
        {status::Downloading{"1.1.0", 10, std::nullopt},
         R"({"state":"downloading","version":"1.1.0","downloaded":10,"total":null})"},
        {status::Downloading{"1.1.0", 0, 18'446'744'073'709'551'615u},
         R"({"state":"downloading","version":"1.1.0","downloaded":0,"total":18446744073709551615})"},
        {status::Installing{"1.1.0"}, R"({"state":"installing","version":"1.1.0"})"},
        {status::Error{"boom \"x\"", std::nullopt}, R"({"state":"error","message":"boom \"x\"","version":null})"},
    };
    // The dumped text is compared instead of the JSON value, so the order of the keys is part of
    // the expectation.
    for (const auto& c : cases) EXPECT_EQ(to_json(c.status).dump(), c.expect);
    EXPECT_EQ(to_json(UpdateInfo{"0.9.0", false, status::Idle{}}).dump(),
              R"({"currentVersion":"0.9.0","autoCheck":false,"status":{"state":"idle"}})");
}

TEST_F(Updates, TheStoredSwitchAndWhatStaysStored) {
    struct Case {
        std::string stored;
        bool on;
    };
    // Automatic checks are on unless the stored text is exactly `false`. An absent key, the quoted
    // string `"false"`, `0` and `{}` all leave them on.
    const Case cases[] = {{"", true}, {"false", false}, {"true", true}, {"\"false\"", true}, {"0", true}, {"{}", true}};
    for (const auto& c : cases) {
        auto db = bl_core::Db::open(channel.dir / fmt::format("switch{}.sqlite", published++), {});
        ASSERT_TRUE(db);
        auto conn = (*db)->conn();
        ASSERT_TRUE(conn);
        // The empty case writes nothing, so it stands for a key that was never stored.
        if (!c.stored.empty()) {
            ASSERT_TRUE(bl_core::settings::set_raw(*conn, kAutoCheckKey, c.stored));
        }
        EXPECT_EQ(UpdateService::read_auto_check(*conn), c.on) << c.stored;
        // Reading must not repair or normalise the value: `{}` counts as on but is still `{}`
        // afterwards. For the absent key `value_or` gives the empty text that the case holds.
        auto kept = bl_core::settings::get_raw(*conn, kAutoCheckKey);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->value_or(""), c.stored);
    }
}

TEST_F(Updates, TheTrayIsRebuiltOnlyOnEnteringOrLeavingAvailable) {
    struct Step {
        UpdateStatus status;
        int relabels;
    };
    // `relabels` is the running total after each step. Entering Available makes it 1, going from
    // 1.1.0 to 1.2.0 keeps it there because the state stays Available, and leaving for Downloading
    // makes it 2; no later step touches Available again.
    const Step steps[] = {
        {status::Checking{}, 0},
        {status::Available{"1.1.0", std::nullopt, std::nullopt, {}}, 1},
        {status::Available{"1.2.0", std::nullopt, std::nullopt, {}}, 1},
        {status::Downloading{"1.2.0", 0, std::nullopt}, 2},
        {status::Downloading{"1.2.0", 5, 10}, 2},
        {status::Error{"x", "1.2.0"}, 2},
        {status::UpToDate{1}, 2},
        {status::Checking{}, 2},
    };
    // The pages, unlike the tray, hear of each step, including mere progress from 0 to 5 bytes, so
    // this count grows by one every time.
    std::size_t told = 0;
    for (const auto& s : steps) {
        set(*app, state->updater, s.status);
        EXPECT_EQ(heard->relabels, s.relabels) << to_json(s.status).dump();
        EXPECT_EQ(heard->count(), ++told);
        EXPECT_EQ(heard->statuses().back(), to_json(s.status));
    }
}

TEST_F(Updates, StatusAndSwitchCommands) {
    EXPECT_EQ(commands.value("update_status").dump(),
              R"({"currentVersion":"0.9.0","autoCheck":true,"status":{"state":"idle"}})");
    EXPECT_EQ(commands.value("update_set_auto", {{"enabled", false}}).dump(),
              R"({"currentVersion":"0.9.0","autoCheck":false,"status":{"state":"idle"}})");
    {
        auto conn = state->db->conn();
        EXPECT_EQ(*bl_core::settings::get_raw(*conn, kAutoCheckKey), "false");
    }
    // Reading the status tells the pages nothing; the one info comes from the switch, and it
    // already carries the new value.
    ASSERT_EQ(heard->count(), 1u);
    EXPECT_EQ(heard->infos[0]["autoCheck"], false);
    // A value of the wrong type is turned away with a plain string as the error, not with the
    // object of code and message that a failing command gives.
    Json rejected = commands.envelope("update_set_auto", {{"enabled", "yes"}});
    EXPECT_TRUE(rejected["error"].is_string() && rejected["error"].get<std::string>().starts_with(
                                                     "invalid args `enabled` for command `update_set_auto`"))
        << rejected.dump();

    // A store that cannot be written: the error, the switch as it was, and no word to the pages.
    {
        // `query_only` belongs to a connection, not to the database file, so this works because
        // the next command writes through the same connection.
        auto conn = state->db->conn();
        ASSERT_EQ(sqlite3_exec(conn->raw(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    Json failed = commands.envelope("update_set_auto", {{"enabled", true}});
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"]["code"], "internal");
    EXPECT_EQ(commands.value("update_status")["autoCheck"], false);
    EXPECT_EQ(heard->count(), 1u);
}

TEST_F(Updates, ChecksTellTheirOutcomeAndKeepWhatWasFound) {
    harness::LogLines log;
    const std::string url = "https://127.0.0.1:1/pkg/x";
    // The checks below succeed though nothing is published at `url`, as a check reads the manifest
    // and leaves the package to the install.
    auto manifest = [&](std::string version, std::string extra, std::string platform = "") {
        return ReleaseChannel::manifest(version, platform.empty() ? target + "-appimage" : platform, url, "c2ln",
                                        extra);
    };
    struct Case {
        std::string name;
        framework::testing::Answer primary, fallback;
        std::string status;
    };
    const std::string up = R"({"state":"upToDate","checkedAt":1700000000123})";
    // The cases run in order on one state. Within the notes a bad entry is dropped alone: `"de":3`
    // disappears while `fr` stays, a numeric `notes_vi` becomes null, and a textual `notes_i18n`
    // becomes an empty object.
    const Case cases[] = {
        {"per-language notes",
         {200, manifest("1.1.0", R"("notes_vi":"","notes_i18n":{"fr":"Nouveau","de":3},)")},
         {},
         R"({"state":"available","version":"1.1.0","notes":"What is new","notesVi":"","notesI18n":{"fr":"Nouveau"}})"},
        {"notes of the wrong kind",
         {200, manifest("1.2.0", R"("notes_vi":5,"notes_i18n":"text",)")},
         {},
         R"({"state":"available","version":"1.2.0","notes":"What is new","notesVi":null,"notesI18n":{}})"},
        {"the running version", {200, manifest("0.9.0", "")}, {}, up},
        {"no package for this platform", {200, manifest("1.3.0", "", "darwin-aarch64")}, {}, up},
        {"primary fails, fallback serves",
         {500, ""},
         {200, manifest("1.1.0", "")},
         R"({"state":"available","version":"1.1.0","notes":"What is new","notesVi":null,"notesI18n":{}})"},
        {"both fail",
         {500, ""},
         {502, ""},
         R"({"state":"error","message":"Could not fetch a valid release JSON from the remote","version":null})"},
        {"no content", {204, ""}, {}, up},
    };
    for (const auto& c : cases) {
        channel.answer(0, c.primary);
        channel.answer(1, c.fallback);
        EXPECT_EQ(commands.value("update_check")["status"].dump(), c.status) << c.name;
    }
    // Seven checks give five lines: the running version and the 204 answer log nothing, while a
    // newer release without a package for this platform is logged although its status is also
    // `upToDate`.
    EXPECT_EQ(
        log.text(),
        "brimlatch_lib::updater: update available version=1.1.0\n"
        "brimlatch_lib::updater: update available version=1.2.0\n"
        "brimlatch_lib::updater: newest release has no package for this platform\n"
        "brimlatch_lib::updater: update available version=1.1.0\n"
        "brimlatch_lib::updater: update check failed error=\"Could not fetch a valid release JSON from the remote\"\n");
    // Checking, then the outcome, for each check.
    EXPECT_EQ(heard->count(), 2 * std::size(cases));
    // The fifth case found 1.1.0; the failed check and the empty answer after it leave that update
    // in place for an install.
    EXPECT_EQ(state->updater.pending()->version, "1.1.0");
}

// A check made while another one waits for the release channel answers at once with the status of the first.
TEST_F(Updates, ACheckWhileCheckingAnswersAtOnce) {
    Gate gate;
    offer(elf("1.1.0", 100));
    channel.answer(1, {500, ""});
    // This manifest uses the bare target as its key, without `-appimage`. The check accepts that
    // form too, as the final `available` shows.
    auto held = ReleaseChannel::manifest("1.1.0", target, "https://127.0.0.1:1/pkg/x", "c2ln");
    channel.answer(0, {200, held, gate.hold()});
    Json first;
    std::thread waiting([&] { first = commands.value("update_check"); });
    // Once the channel has been asked, the first check is surely inside its request, so the second
    // one meets the `checking` state and not an idle service.
    ASSERT_TRUE(gate.asked());
    EXPECT_EQ(commands.value("update_check")["status"].dump(), R"({"state":"checking"})");
    gate.open();
    waiting.join();
    EXPECT_EQ(first["status"]["state"], "available");
}

TEST_F(Updates, InstallBeforeAnyCheckIsRefusedAndChangesNothing) {
    set(*app, state->updater, status::UpToDate{5});
    // Counted after `set`, which tells the pages once itself, so the comparison below sees just
    // what the refused install did.
    const std::size_t told = heard->count();
    EXPECT_EQ(
        commands.call_text("update_install", "{}"),
        R"({"ok":false,"error":{"code":"update_failed","message":"no update to install; check for updates first"}})");
    EXPECT_EQ(status(), R"({"state":"upToDate","checkedAt":5})");
    EXPECT_EQ(heard->count(), told);
}

// 1,000 bytes in pieces of 10, each sent once the client has told the pages of the one before.
TEST_F(Updates, AnInstallWithAKnownSizeTellsEachPercentThenInstallsAndRestarts) {
    harness::LogLines log;
    framework::testing::Package how;
    // Pieces of 10 out of 1,000 bytes make each piece one percent.
    how.piece = 10;
    // After 10 bytes this waits for two infos, the opening one with 0 bytes and the one with 10.
    // Without the wait, several pieces could reach the client in one read and their percents would
    // be skipped.
    how.pace = [heard = heard](std::size_t sent) { heard->wait_for(1 + sent / 10); };
    const std::string next = elf("1.1.0", 1000);
    offer(next, "1.1.0", how);
    ASSERT_EQ(commands.value("update_check")["status"]["state"], "available");
    // Drops the two infos of the check. The pacing hook counts from the start of the install, so
    // leaving them in would let it run two pieces ahead.
    heard->infos.clear();
    const int relabels = heard->relabels;

    Json reply = commands.envelope("update_install");
    EXPECT_EQ(reply["error"]["message"], "the test stands in for exec");
    auto statuses = heard->statuses();
    // One info at the start, 100 for the pieces, one for `installing` and one for the error from
    // exec make 103.
    ASSERT_EQ(statuses.size(), 103u);
    // The total is null here because the size is not known until the channel answers.
    EXPECT_EQ(statuses[0].dump(), R"({"state":"downloading","version":"1.1.0","downloaded":0,"total":null})");
    for (int i = 1; i <= 100; ++i)
        EXPECT_EQ(statuses[i].dump(),
                  fmt::format(R"({{"state":"downloading","version":"1.1.0","downloaded":{},"total":1000}})", i * 10));
    EXPECT_EQ(statuses[101].dump(), R"({"state":"installing","version":"1.1.0"})");
    EXPECT_EQ(heard->relabels, relabels + 1);
    // The new image is in place before the restart is tried, so a failing exec does not bring the
    // old one back.
    EXPECT_EQ(read_text(appimage), next);
    EXPECT_EQ(*cleanups, 1);
    // The first entry is the program and the second is the argument zero that replaced the old
    // path; `--background` is carried over.
    EXPECT_EQ(*exec_seen, (std::vector<std::string>{appimage.string(), appimage.string(), "--background"}));
    EXPECT_EQ(log.text(),
              "brimlatch_lib::updater: update available version=1.1.0\n"
              "brimlatch_lib::updater: update installed; restarting version=1.1.0\n"
              "brimlatch_lib::updater: update install failed error=\"the test stands in for exec\"\n");
    EXPECT_EQ(status(), R"({"state":"error","message":"the test stands in for exec","version":"1.1.0"})");
}

TEST_F(Updates, AnInstallWithoutASizeTellsEveryChunk) {
    framework::testing::Package how;
    how.piece = 250;
    // No size is announced, so `total` stays null throughout and progress shows in `downloaded`
    // alone. Pieces of 250 give four steps, 250 to 1000.
    how.announce = false;
    how.pace = [heard = heard](std::size_t sent) { heard->wait_for(1 + sent / 250); };
    offer(elf("1.1.0", 1000), "1.1.0", how);
    ASSERT_EQ(commands.value("update_check")["status"]["state"], "available");
    heard->infos.clear();
    (void)commands.envelope("update_install");
    // States without these fields, such as `installing`, fall back to an empty `Json` and print as
    // null, which puts each info in the same three-word form.
    std::vector<std::string> seen;
    for (const auto& s : heard->statuses())
        seen.push_back(s["state"].get<std::string>() + " " + s.value("downloaded", Json()).dump() + " " +
                       s.value("total", Json()).dump());
    EXPECT_EQ(seen, (std::vector<std::string>{"downloading 0 null", "downloading 250 null", "downloading 500 null",
                                              "downloading 750 null", "downloading 1000 null", "installing null null",
                                              "error null null"}));
}

TEST_F(Updates, AFailedInstallKeepsTheUpdateForAnotherTry) {
    harness::LogLines log;
    // Signed for 0.8.0 but announced as 1.1.0: the check goes by the manifest and finds an update,
    // and the mismatch comes out during the install.
    offer(elf("1.1.0", 1000), "0.8.0");
    ASSERT_EQ(commands.value("update_check")["status"]["state"], "available");
    const std::string text =
        "The update was signed for version 0.8.0 but the update endpoint announced version 1.1.0. The endpoint "
        "response may have been tampered with to force installing a different release.";
    EXPECT_EQ(commands.envelope("update_install")["error"], Json({{"code", "update_failed"}, {"message", text}}));
    EXPECT_EQ(status(), Json({{"state", "error"}, {"message", text}, {"version", "1.1.0"}}).dump());
    EXPECT_EQ(read_text(appimage), elf("0.9.0"));
    // A later check that fails leaves the found update, and the install tries it again.
    channel.answer(0, {500, ""});
    EXPECT_EQ(commands.value("update_check")["status"]["state"], "error");
    EXPECT_EQ(commands.envelope("update_install")["error"]["message"], text);
    // Both tries fetched the package in full before they failed, so a failed install keeps no
    // download for the next one.
    EXPECT_EQ(channel.downloads("app"), 2);
    EXPECT_EQ(*cleanups, 0);
    EXPECT_NE(log.text().find("brimlatch_lib::updater: update install failed error=\"The update was signed"),
              std::string::npos);

    // A package that cannot be fetched fails with the downloader's own words.
    auto found = state->updater.pending();
    ASSERT_TRUE(found);
    // The kept update is pointed at a path the channel does not serve, then stored again with
    // `keep`, so the next install gets a 404 without a new check.
    found->url = channel.endpoint(0) + "/missing";
    state->updater.keep(*found);
    EXPECT_EQ(commands.envelope("update_install")["error"]["message"],
              "`Download request failed with status: 404 Not Found`");
}

// A second install while the first downloads is refused and the download goes on; two started at once make one
// download between them.
TEST_F(Updates, OneInstallAtATime) {
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    framework::testing::Package how;
    how.piece = 100;
    how.pace = [&](std::size_t sent) {
        // Holds the transfer after the first 100 of 1,000 bytes, when the install is under way but
        // cannot finish.
        if (sent != 100) return;
        std::unique_lock lock(gate_mutex);
        gate.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    };
    offer(elf("1.1.0", 1000), "1.1.0", how);
    ASSERT_EQ(commands.value("update_check")["status"]["state"], "available");

    // Each thread writes its own element, and both are read after the joins, so the replies need
    // no lock; `answered` is read while the threads run and is atomic for that reason.
    std::vector<Json> replies(2);
    std::atomic<int> answered = 0;
    std::thread first([&] {
        replies[0] = commands.envelope("update_install");
        ++answered;
    });
    std::thread second([&] {
        replies[1] = commands.envelope("update_install");
        ++answered;
    });
    // One of them downloads and waits at the gate; the other is refused meanwhile.
    ASSERT_TRUE(support::testing::eventually([&] { return channel.downloads("app") == 1 && answered == 1; }));
    // Sent while the winner still waits at the gate, so it is refused because of the running
    // download and not because of an earlier result.
    Json third = commands.envelope("update_install");
    EXPECT_EQ(third["error"]["message"], "an update is already in progress");
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate.notify_all();
    first.join();
    second.join();
    // Either thread may win, so the two messages are compared without regard to which thread got
    // which.
    std::multiset<std::string> messages{replies[0]["error"]["message"].get<std::string>(),
                                        replies[1]["error"]["message"].get<std::string>()};
    EXPECT_EQ(messages,
              (std::multiset<std::string>{"an update is already in progress", "the test stands in for exec"}));
    EXPECT_EQ(channel.downloads("app"), 1);
    EXPECT_EQ(read_text(appimage), elf("1.1.0", 1000));
}

// How long the thread's pauses really wait: none for the first, the whole length (which only a stop cuts short)
// for the others.
std::chrono::milliseconds first_pause_at_once(std::chrono::seconds s) {
    // The 30 seconds become 0 ms, while 21,600 seconds become 21,600,000 ms.
    return s.count() == 30 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(s);
}

struct UpdateThread : Updates, ::testing::WithParamInterface<bool> {};

// The thread's first check comes after its first pause, and only while automatic checks are on; a stop ends the
// six hours' pause after it.
TEST_P(UpdateThread, ChecksAfterItsFirstPauseWhenOn) {
    const bool on = GetParam();
    auto paused = std::make_shared<support::Channel<std::int64_t>>();
    // The length is sent before the pause begins, so the test learns that the thread has reached a
    // pause. The seam and the switch are both set before `start`, since the thread may use them at
    // once.
    state->updater.seams.pause = [paused](std::chrono::seconds s) {
        paused->send(s.count());
        return first_pause_at_once(s);
    };
    offer(elf("1.1.0", 100));
    ASSERT_TRUE(commands.value("update_set_auto", {{"enabled", on}}).is_object());
    start(*app, state->updater);
    auto next = [&] {
        // If no pause is reported within ten seconds, the result holds no integer and `std::get`
        // throws, which fails the test instead of hanging it.
        return std::get<std::int64_t>(paused->recv_until(support::testing::within(std::chrono::seconds(10))));
    };
    EXPECT_EQ(next(), 30);
    // The second pause begins after the first check has run or been passed over, so the status
    // read next is settled.
    EXPECT_EQ(next(), 21'600);
    EXPECT_EQ(commands.value("update_status")["status"]["state"], on ? "available" : "idle");
    state->updater.stop();
}

// The parameter becomes part of the test name, `On` or `Off`.
INSTANTIATE_TEST_SUITE_P(AutoCheck, UpdateThread, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Quitting while a check waits for a release channel that holds its answer: the stop ends that request at once,
// the check tells its outcome while the application is still there, and the thread is gone before the
// application goes (ASan sees the rest).
TEST_F(Updates, QuittingDuringACheckEndsItsRequestAndTheThreadBeforeTheApplicationGoes) {
    Gate gate;
    state->updater.seams.pause = first_pause_at_once;
    channel.answer(1, {500, ""});
    auto held = ReleaseChannel::manifest("1.1.0", target, "https://127.0.0.1:1/pkg/x", "c2ln");
    channel.answer(0, {200, held, gate.hold()});
    start(*app, state->updater);
    ASSERT_TRUE(gate.asked());
    // The gate is still closed here, so the check can end only because the stop cuts its request
    // short.
    state->updater.stop();
    // Read right after `stop` returns, without waiting: the check's outcome must have been told by
    // then.
    EXPECT_EQ(heard->statuses().back().dump(),
              R"({"state":"error","message":"the transfer was stopped","version":null})");
    // Frees the channel's held answer, which would otherwise sit out its ten seconds.
    gate.open();
    // Drops the test's own reference first, so that the state does not outlive the application
    // through it.
    state.reset();
    app.reset();
}

// The check and the install are tasks of the asynchronous runtime, run on its workers rather than its blocking
// pool.
TEST_F(Updates, CheckAndInstallRunOnAWorker) {
    auto config = channel.config();
    config.installed = {framework::Installed::Kind::AppImage, appimage};
    config.exec = [](const std::string&, std::vector<std::string>) {
        return std::string("the test stands in for exec");
    };
    auto seen = std::make_shared<std::vector<std::string>>();
    // The factory runs inside the task that needs an updater, so the name of the current thread
    // shows where that task runs. The list needs no lock because the install starts after the
    // check has answered.
    app->plugins().updater = [config, seen] {
        // Linux limits a thread name to 16 bytes with its terminating zero.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen->push_back(name);
        return framework::signed_updater(config);
    };
    offer(elf("1.1.0"));
    ASSERT_EQ(commands.value("update_check")["status"]["state"], "available");
    (void)commands.envelope("update_install");
    // Two entries, because the check and the install each build an updater of their own.
    EXPECT_EQ(*seen, (std::vector<std::string>{"bl-worker", "bl-worker"}));
}

}  // namespace
