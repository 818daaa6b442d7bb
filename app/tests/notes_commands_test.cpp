// The notes commands through the real dispatcher, with the three windows of the program showing the test page,
// so that what every page hears is seen; and the picture clean-up thread on a short schedule. The same commands
// through the real program's bridge are driven by ui/e2e/bridge.mjs.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <sstream>

#include "bl_core/sql.hpp"
#include "bl_notes/images.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "bl_platform/paste.hpp"
#include "brimlatch_lib/commands/notes.hpp"
#include "brimlatch_lib/services/note_images.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "command_harness.hpp"
#include "framework/testing.hpp"
#include "support/codec.hpp"
#include "support/fs.hpp"
#include "support/image.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace img = support::image;
using brimlatch_lib::services::sync::Trigger;
using brimlatch_lib::state::AppState;
using support::json::Json;

// The order here is the order of the counts heard() returns, so {1, 1, 1} reads as main,
// note-popup, clip-popup. SetUp opens its windows from loaded_windows() and then addresses them by
// these labels, so the two have to agree.
const std::vector<std::string> labels = {"main", "note-popup", "clip-popup"};

// A plain RGB picture with three bytes per pixel, each 200: 40 by 30 takes 3600 bytes. Equal
// dimensions mean equal pixels, so tests that need distinct pictures vary the width. The cast
// makes the product a size_t rather than a 32-bit one.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> px(std::size_t{width} * height * 3, 200);
    return *img::Image::from_pixels({width, height}, false, px).encode_png();
}

// Declaration order matters: host is built from the path of dir and commands from the app of host.
// Destruction runs the other way, so the folder is removed only after the members that work in it
// are gone.
struct NotesCommands : ::testing::Test {
    support::TempDir dir;
    framework::testing::PageHost host{dir.path()};
    std::shared_ptr<AppState> state;
    // Borrowed, not owned: it is the address of the argument the thread's function was given, so
    // it is used only while that function is still waiting.
    support::Channel<Trigger>* triggers = nullptr;  // the sync thread's own channel, read here
    brimlatch_lib::harness::Commands commands{host.app()};

    // Runs before each test. The module is static, so it outlives the databases opened with it,
    // and opening the database with it is what lets the notes commands and bl_notes::repo work on
    // this file.
    void SetUp() override {
        static const bl_notes::NotesModule module;
        const bl_core::Module* const modules[] = {&module};
        auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
        ASSERT_TRUE(db) << db.error().message();
        state = brimlatch_lib::harness::app_state(host.app(), std::move(*db), dir / "data", "device-a");
        // A sync thread that leaves its triggers to the test: it only hands its channel over and waits for the stop.
        auto handed = std::make_shared<support::Channel<support::Channel<Trigger>*>>();
        // The capture is by value, so the thread's function holds its own share of the hand-over
        // channel even if SetUp returns early on a failed assertion. The hour is only an upper
        // bound; the wait is meant to end with the stop request.
        state->sync.start([handed](support::Channel<Trigger>& own) {
            handed->send(&own);
            (void)support::thread_stop().wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
        });
        // The deadline turns a thread that never starts into a failed test after 30 seconds
        // instead of a hang. The variant has to be checked before std::get, which throws when it
        // holds another alternative.
        auto got = handed->recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(std::holds_alternative<support::Channel<Trigger>*>(got));
        triggers = std::get<support::Channel<Trigger>*>(got);
        host.app().manage(state);
        brimlatch_lib::commands::notes::register_commands(commands.dispatcher());
        for (auto config : brimlatch_lib::harness::loaded_windows()) host.open(config);
        // The windows must be open before their scenario is chosen, and the pages must be
        // listening before the first command: heard() counts from the start of the test, so an
        // event missed here would leave one page's count short.
        for (const auto& label : labels) host.scenario(label, "events");
    }

    // Returns the whole envelope, {"ok": ..., "value" or "error": ...}, so a failure can be
    // compared in full. The tests use value() below where the command is expected to succeed and
    // only its result matters.
    Json call(const std::string& cmd, const Json& args) { return commands.envelope(cmd, args); }
    Json value(const std::string& cmd, const Json& args) { return commands.value(cmd, args); }
    // How often each page has heard "notes://changed", which carries nothing.
    std::vector<int> heard() {
        // The counts run from the start of the test and are not reset by reading them: {1, 1, 1}
        // followed by {4, 4, 4} means three more announcements per page.
        std::vector<int> out;
        for (const auto& label : labels) {
            const auto payloads = brimlatch_lib::harness::received(host, label, "notes://changed");
            for (const auto& payload : payloads) EXPECT_TRUE(payload.is_null());
            out.push_back(static_cast<int>(payloads.size()));
        }
        return out;
    }
    // Empties the channel, so unlike heard() it counts only what came since the previous call. A
    // trigger other than Soon fails the test but is still counted.
    int soon_triggers() {
        int n = 0;
        while (auto t = triggers->try_recv()) {
            EXPECT_EQ(*t, Trigger::Soon);
            ++n;
        }
        return n;
    }
    // With an error code the iterator does not throw on a folder that cannot be opened; it equals
    // the end iterator, so a folder that was never created counts as 0 files.
    std::size_t files(const fs::path& folder) {
        std::error_code ec;
        return std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator());
    }
};

TEST_F(NotesCommands, EveryChangeTellsEveryPageAndWakesSync) {
    // Only the body is given; the reply must fill in an empty title and an unpinned state.
    Json created = value("notes_create", {{"body", "Kettle descaling every March"}});
    EXPECT_EQ(created["title"], "");
    EXPECT_EQ(created["body"], "Kettle descaling every March");
    EXPECT_EQ(created["pinned"], false);
    const std::string id = created["id"];
    EXPECT_EQ(heard(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(soon_triggers(), 1);

    Json other = value("notes_create", {{"title", "Groceries"}, {"body", "milk"}});
    Json pinned = value("notes_update", {{"id", id}, {"pinned", true}});
    EXPECT_EQ(pinned["pinned"], true);
    EXPECT_EQ(pinned["body"], "Kettle descaling every March");
    // A change that changes nothing is still announced and still wakes sync.
    Json same = value("notes_update", {{"id", id}, {"title", nullptr}});
    // The comparison covers the whole note, its updatedAt included, so a null title must count as
    // no title given and the update must leave the stored note as it was.
    EXPECT_EQ(same, pinned);
    // Four in total: two creates and two updates. The trigger of the first create was already
    // drained above, which leaves three.
    EXPECT_EQ(heard(), (std::vector<int>{4, 4, 4}));
    EXPECT_EQ(soon_triggers(), 3);

    // A row is the note with its body's start in place of the body; these bodies are one line, so it is whole.
    auto row_of = [](const Json& note) {
        Json row = Json::object();
        for (const auto& [key, field] : note.items()) row[key == "body" ? "bodyStart" : key] = field;
        return row;
    };
    Json listed = value("notes_list", Json::object());
    ASSERT_EQ(listed.size(), 2u);
    // The kettle note was created first but leads the list: it is pinned, and its update also came
    // after the other note was created.
    EXPECT_EQ(listed[0], row_of(pinned));
    EXPECT_EQ(listed[1], row_of(other));
    // "desc" is only the beginning of "descaling", so the search has to match word prefixes.
    Json found = value("notes_search", {{"query", "desc"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], id);
    // A query of nothing but punctuation and spaces leaves no word to look for; it answers with
    // the full list in the same order, not with an empty result.
    EXPECT_EQ(value("notes_search", {{"query", "?! ..."}}), listed);

    EXPECT_TRUE(value("notes_delete", {{"id", id}}).is_null());
    EXPECT_EQ(value("notes_list", Json::object()).size(), 1u);
    // Deleting must keep the content, since restoring by id has to bring back the same note with
    // its body.
    Json restored = value("notes_restore", {{"id", id}});
    EXPECT_EQ(restored["id"], id);
    EXPECT_EQ(restored["body"], "Kettle descaling every March");
    // Up from four by the delete and the restore. The lists and searches in between must add
    // nothing, neither here nor to the triggers.
    EXPECT_EQ(heard(), (std::vector<int>{6, 6, 6}));
    EXPECT_EQ(soon_triggers(), 2);
}

TEST_F(NotesCommands, FailuresAnswerTheirCodeAndTellNoOne) {
    Json live = value("notes_create", {{"body", "x"}});
    const std::string id = live["id"];
    // Deleting the note leaves an id that was once real. The cases below show that updating or
    // deleting it again answers the same not_found as an id that never existed.
    ASSERT_TRUE(value("notes_delete", {{"id", id}}).is_null());
    const std::vector<int> before = heard();
    // Drops the triggers of the create and the delete, so the final count covers the failing
    // commands alone.
    soon_triggers();

    // Failures come in two shapes. One from the command itself is an object with a code and a
    // message; arguments that do not fit the command are answered with a bare string, built by
    // rejected() below.
    auto error = [](const char* code, const std::string& message) {
        return Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
    };
    auto rejected = [](const std::string& text) { return Json{{"ok", false}, {"error", text}}; };
    struct Case {
        std::string cmd;
        Json args;
        Json reply;
    };
    // The first case shows that whitespace does not count as content: a title of a space and a tab
    // with a body of a newline and a space is an empty note.
    const Case cases[] = {
        {"notes_create", {{"title", " \t"}, {"body", "\n "}}, error("invalid", "note is empty")},
        {"notes_update", {{"id", "nope"}, {"body", "y"}}, error("not_found", "note nope not found")},
        {"notes_update", {{"id", id}, {"body", "y"}}, error("not_found", "note " + id + " not found")},
        {"notes_delete", {{"id", id}}, error("not_found", "note " + id + " not found")},
        {"notes_restore", {{"id", "nope"}}, error("not_found", "note nope not found")},
        {"notes_create",
         {{"title", "t"}},
         rejected("invalid args `body` for command `notes_create`: command notes_create missing required key body")},
        {"notes_update",
         {{"id", id}, {"pinned", "yes"}},
         rejected("invalid args `pinned` for command `notes_update`: invalid type: expected a boolean, found string")},
        {"notes_search", Json::object(),
         rejected("invalid args `query` for command `notes_search`: command notes_search missing required key query")},
        {"notes_delete",
         {{"id", 7}},
         rejected("invalid args `id` for command `notes_delete`: invalid type: expected a string, found number")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.reply) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(heard(), before);
    EXPECT_EQ(soon_triggers(), 0);
}

// The list and the search carry each body only as far as a row shows it; the editor reads the whole note by id.
TEST_F(NotesCommands, RowsCarryTheBodysStartAndTheNoteIsReadWhole) {
    // The word "searchable" first appears after the third line of text, so the search below has to
    // look through the whole body although the row shows only its start. The body ends without a
    // newline, so the final comparison also notices a changed ending.
    std::string body = "first line\n\nsecond line\nthird line\n";
    for (int i = 0; i < 2000; ++i) body += "searchable line " + std::to_string(i) + "\n";
    body += "last";
    Json created = value("notes_create", {{"title", "Long"}, {"body", body}});
    // The start skips the blank line and stops after three lines with text, without a trailing
    // newline.
    const Json expected_start = "first line\nsecond line\nthird line";
    for (const Json& rows : {value("notes_list", Json::object()), value("notes_search", {{"query", "searchable"}})}) {
        ASSERT_EQ(rows.size(), 1u) << rows.dump();
        EXPECT_EQ(rows[0]["bodyStart"], expected_start);
        // The key must be absent, not merely null or shortened, so that a page cannot mistake a
        // row for the whole note.
        EXPECT_FALSE(rows[0].contains("body"));
        EXPECT_EQ(rows[0]["updatedAt"], created["updatedAt"]);
    }
    EXPECT_EQ(value("notes_get", {{"id", created["id"]}}), created);
    EXPECT_EQ(call("notes_get", {{"id", "nope"}}),
              (Json{{"ok", false}, {"error", {{"code", "not_found"}, {"message", "note nope not found"}}}}));
}

TEST_F(NotesCommands, ListsHoldAtMostFiveHundredNotes) {
    {
        // Writing through the repo skips the dispatcher, so 501 creates do not send 1503 events to
        // three pages. The block ends the use of this connection before the commands below need
        // the database themselves.
        auto conn = state->db->conn();
        ASSERT_TRUE(conn);
        // One note more than the limit, and the same word in all of them, so both the list and the
        // search have 501 candidates to cut to 500.
        for (int i = 0; i < 501; ++i) ASSERT_TRUE(bl_notes::repo::create_note(*conn, state->clock, "", "lentil soup"));
    }
    EXPECT_EQ(value("notes_list", Json::object()).size(), 500u);
    EXPECT_EQ(value("notes_search", {{"query", "lentil"}}).size(), 500u);
}

TEST_F(NotesCommands, PictureIsStoredOnceAndServedByItsHash) {
    const std::string data = support::codec::base64(png_of(40, 30));
    // The whitespace around the base64 text must be ignored. The second add sends the same text
    // without it and has to give the same hash, leaving a single file.
    const std::string hash = value("note_image_add", {{"data", "\n " + data + " \n"}});
    EXPECT_TRUE(bl_notes::images::is_hash(hash)) << hash;
    EXPECT_EQ(value("note_image_add", {{"data", data}}), hash);
    const fs::path folder = state->picture_dir;
    EXPECT_EQ(files(folder), 1u);
    EXPECT_TRUE(fs::exists(folder / (hash + ".png")));

    const Json url = value("note_image", {{"hash", hash}});
    ASSERT_TRUE(url.is_string());
    const std::string text = url;
    ASSERT_TRUE(text.starts_with("data:image/png;base64,")) << text.substr(0, 40);
    // The prefix checked above, "data:image/png;base64,", is 22 characters long; what follows is
    // the picture itself.
    auto bytes = support::codec::unbase64(text.substr(22));
    ASSERT_TRUE(bytes);
    auto stored = bl_notes::images::read(folder, hash);
    // Two separate checks: the first that reading did not fail, the second that a picture with
    // this hash was found.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(*bytes, (*stored)->first);

    // A note that references the picture keeps it through a clean-up that finds it old.
    value("notes_create", {{"body", "![](blimg:" + hash + ")"}});
    // A clean-up spares recent files whether they are used or not. Backdating the file by 48 hours
    // takes that protection away, so only the note's reference can keep it.
    fs::last_write_time(folder / (hash + ".png"), fs::file_time_type::clock::now() - std::chrono::hours(48));
    brimlatch_lib::services::note_images::clean_once(*state->db, state->picture_dir);
    EXPECT_EQ(files(folder), 1u);
    // Adding a picture tells no page and wakes no sync; only the note did.
    EXPECT_EQ(heard(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(soon_triggers(), 1);
}

TEST_F(NotesCommands, PictureFailures) {
    auto invalid = [](const std::string& message) {
        return Json{{"ok", false}, {"error", {{"code", "invalid"}, {"message", message}}}};
    };
    // A valid picture, so the "data url" case below is refused for its prefix and not for its
    // content.
    const std::string png = support::codec::base64(png_of(2, 2));
    // Zero bytes just within the size limit pass the size check and are then refused for their content.
    const std::string at_limit = support::codec::base64(std::vector<std::uint8_t>(20971520, 0));
    // 20 MB is counted as 20 * 1024 * 1024 = 20971520 bytes and is itself still allowed; one byte
    // more is too many.
    const std::string over_limit = support::codec::base64(std::vector<std::uint8_t>(20971521, 0));
    struct Case {
        std::string what, cmd;
        Json args, reply;
    };
    // A malformed id is an error, while a well-formed one without a file is a success with null.
    // For added data, "not a picture" answers text that is not proper base64, and the longer
    // message answers bytes that decode but cannot be read as a picture.
    const Case cases[] = {
        {"63 digits", "note_image", {{"hash", std::string(63, 'a')}}, invalid("not a picture id")},
        {"upper case", "note_image", {{"hash", std::string(64, 'A')}}, invalid("not a picture id")},
        {"absent file", "note_image", {{"hash", std::string(64, 'a')}}, Json{{"ok", true}, {"value", nullptr}}},
        {"unpadded", "note_image_add", {{"data", "iVBORw0KGgo"}}, invalid("not a picture")},
        {"data url", "note_image_add", {{"data", "data:image/png;base64," + png}}, invalid("not a picture")},
        {"at limit", "note_image_add", {{"data", at_limit}}, invalid("not a picture Brimlatch can read")},
        {"over limit", "note_image_add", {{"data", over_limit}}, invalid("the file is over 20 MB")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.reply) << c.what;
    EXPECT_EQ(files(state->picture_dir), 0u);
}

// A picture dropped from a file manager comes as its path; it is stored as the picker's bytes would be, and refused
// in the picker's words.
TEST_F(NotesCommands, DroppedPictureFileIsReadByTheCore) {
    const std::vector<std::uint8_t> png = png_of(40, 30);
    const fs::path picture = dir / "shot.png";
    ASSERT_TRUE(support::fs::write_atomically(picture, png, 0600));
    const Json hash = value("note_image_add_file", {{"path", picture.string()}});
    // The same bytes through the picker's command must give the same hash, and the count below
    // shows that they share one file.
    EXPECT_EQ(hash, value("note_image_add", {{"data", support::codec::base64(png)}}));
    EXPECT_EQ(files(state->picture_dir), 1u);

    // Writes the text, then sets the length. Growing the file fills the rest with zeros, so a file
    // of 20971521 bytes needs no buffer of that size here. For the small cases the size equals the
    // length of the text.
    auto file = [&](const std::string& name, const std::string& text, std::uintmax_t size) {
        const fs::path path = dir / name;
        EXPECT_TRUE(support::fs::write_atomically(path, text, 0600));
        fs::resize_file(path, size);
        return path.string();
    };
    const std::string png_text(png.begin(), png.end());
    const auto picked = [&](const std::vector<std::uint8_t>& bytes) {
        return call("note_image_add", {{"data", support::codec::base64(bytes)}});
    };
    auto invalid = [](const std::string& message) {
        return Json{{"ok", false}, {"error", {{"code", "invalid"}, {"message", message}}}};
    };
    // The picker's replies are checked against fixed texts first. Comparing only the two commands
    // with each other would also pass if both were wrong in the same way.
    const Json picker_over = picked(std::vector<std::uint8_t>(20971521, 0));
    const Json picker_text = picked({'#', ' ', 'n', '\n'});
    EXPECT_EQ(picker_over, invalid("the file is over 20 MB"));
    EXPECT_EQ(picker_text, invalid("not a picture Brimlatch can read"));
    struct Case {
        std::string what, path;
        Json reply;
    };
    // The folder case has no counterpart in the picker, so its reply is spelled out: the path and
    // the system's own error text, reported as invalid.
    const Case cases[] = {
        // The picture's own start, then zeros past the limit: refused for its size before it is read.
        {"over the limit", file("big.png", png_text, 20971521), picker_over},
        {"a text file", file("notes.png", "# n\n", 4), picker_text},
        {"empty", file("empty.png", "", 0), invalid("the file is empty")},
        {"a folder", dir.path().string(), invalid("open " + dir.path().string() + ": Is a directory")},
    };
    for (const auto& c : cases) EXPECT_EQ(call("note_image_add_file", {{"path", c.path}}), c.reply) << c.what;
    EXPECT_EQ(files(state->picture_dir), 1u);
}

TEST_F(NotesCommands, PasteTakesOnlyAPicture) {
    // Text on the clipboard is an ordinary situation, not a failure: the command succeeds with
    // null and stores nothing.
    ASSERT_TRUE(bl_platform::paste::write_text("not a picture"));
    EXPECT_TRUE(value("note_image_paste", Json::object()).is_null());

    ASSERT_TRUE(bl_platform::paste::write_image(png_of(12, 9)));
    const Json hash = value("note_image_paste", Json::object());
    ASSERT_TRUE(hash.is_string()) << hash.dump();
    EXPECT_TRUE(fs::exists(state->picture_dir / (hash.get<std::string>() + ".png")));
    EXPECT_TRUE(value("note_image", {{"hash", hash}}).is_string());
    EXPECT_EQ(heard(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(soon_triggers(), 0);
}

// The clean-up thread on a schedule whose first run is at once and whose next one would be a day later.
TEST_F(NotesCommands, CleanupThreadDeletesOldUnreferencedPicturesAndStopsAtOnce) {
    // The sink writes into this local stream by reference, so the previous logger has to be back
    // in place before the stream goes out of scope.
    std::ostringstream lines;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));

    const fs::path folder = state->picture_dir;
    auto add = [&](std::uint32_t width) {
        return value("note_image_add", {{"data", support::codec::base64(png_of(width, 5))}}).get<std::string>();
    };
    // The three widths give three different hashes. With the ages set below, one picture is
    // protected by nothing, one only by being new, and one only by a deleted note that can still
    // be restored.
    const std::string old_unused = add(5), fresh_unused = add(6), old_of_tombstone = add(7);
    // The bare "blimg:" reference is enough; it need not stand inside Markdown picture syntax.
    const std::string id = value("notes_create", {{"body", "blimg:" + old_of_tombstone}})["id"];
    value("notes_delete", {{"id", id}});
    for (const auto& h : {old_unused, old_of_tombstone})
        fs::last_write_time(folder / (h + ".png"), fs::file_time_type::clock::now() - std::chrono::hours(25));

    {
        const brimlatch_lib::services::note_images::Schedule at_once{std::chrono::milliseconds(0),
                                                                     std::chrono::hours(24)};
        // The closing brace destroys the clean-up while its next run is a day away, so the test
        // can finish promptly only if that interrupts the wait.
        brimlatch_lib::services::note_images::ImageCleanup cleanup;
        ASSERT_TRUE(cleanup.start(*state->db, state->picture_dir, at_once));
        ASSERT_TRUE(framework::testing::pump_until([&] { return !fs::exists(folder / (old_unused + ".png")); }));
        // The line reports how many files went, so it can appear only after the deletion. Waiting
        // for the file alone could end the block before the line is written.
        ASSERT_TRUE(framework::testing::pump_until([&] { return lines.str().find("deleted") != std::string::npos; }));
    }
    spdlog::set_default_logger(previous);
    EXPECT_TRUE(fs::exists(folder / (fresh_unused + ".png")));
    EXPECT_TRUE(fs::exists(folder / (old_of_tombstone + ".png")));
    // Exactly one removal: of the two old pictures, the one the deleted note refers to stays.
    EXPECT_NE(lines.str().find("unused note pictures deleted removed=1"), std::string::npos) << lines.str();
    EXPECT_EQ(lines.str().find("failed"), std::string::npos) << lines.str();
}

TEST_F(NotesCommands, CleanupRunThatDeletesNothingLogsNothing) {
    std::ostringstream lines;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));
    value("note_image_add", {{"data", support::codec::base64(png_of(3, 3))}});
    // Runs on this thread, so its log output is complete when it returns. The picture has no note,
    // but it was added just now and is spared for its age.
    brimlatch_lib::services::note_images::clean_once(*state->db, state->picture_dir);
    spdlog::set_default_logger(previous);
    EXPECT_EQ(lines.str(), "");
    EXPECT_EQ(files(state->picture_dir), 1u);
}

}  // namespace
