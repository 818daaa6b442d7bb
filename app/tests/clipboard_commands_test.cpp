// The clipboard commands through the real dispatcher, with the program's three windows showing the test page so
// that what every page hears is seen, and the real watcher running on the test's own display, with xclip as the
// other application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "bl_clipboard/module.hpp"
#include "bl_clipboard/store.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/settings.hpp"
#include "brimlatch_lib/commands/clipboard.hpp"
#include "brimlatch_lib/services/clipboard.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "command_harness.hpp"
#include "fake_uinput.hpp"
#include "log_lines.hpp"
#include "framework/testing.hpp"
#include "support/image.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/eventually.hpp"
#include "support/testing/fake_portal.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = support::process;
namespace store = bl_clipboard;
using brimlatch_lib::state::AppState;
using support::json::Json;
using namespace std::chrono_literals;

// SetUp starts the events scenario under each of these labels and heard() passes the same list, so
// two counts taken at different times line up page by page.
const std::vector<std::string> labels = {"main", "note-popup", "clip-popup"};

// Computed afresh at each call, so a loop that calls it in its condition allows 30 seconds per
// step, not for the loop as a whole. The steady clock keeps changes of the wall clock out of it.
process::Deadline deadline() { return std::chrono::steady_clock::now() + 30s; }

// What xclip prints of the CLIPBOARD selection under one target.
std::string clipboard_as(const std::string& target) {
    // Runs xclip as a separate program, so the answer is what another application would get from
    // the clipboard. The exit status is not looked at: a target that nobody offers shows up as
    // missing text in the caller's comparison, with xclip's complaint discarded.
    process::Options o;
    o.program = "xclip";
    o.args = {"-o", "-selection", "clipboard", "-target", target};
    o.err = process::Stdio::Null;
    auto child = process::spawn(o);
    // The reason is returned as if it were clipboard text, so the caller's comparison fails and
    // prints it.
    if (!child) return "spawn failed: " + child.error().message();
    std::string out;
    process::OutputReader reader(std::move(child->out), std::move(child->err));
    // Output may arrive in several pieces, which are joined here. Reading ends when the reader has
    // nothing more to give or hands over something other than a chunk.
    while (auto next = reader.next(deadline())) {
        auto* chunk = std::get_if<process::Chunk>(&*next);
        if (!chunk) break;
        out += chunk->bytes;
    }
    child->wait_until(deadline());
    return out;
}

// Member order matters: the host is built on the temporary directory and the commands on the
// host's app. Destruction runs the other way round, so the directory goes last, after the things
// that use it.
struct ClipboardCommands : ::testing::Test {
    support::TempDir dir;
    framework::testing::PageHost host{dir.path()};
    std::shared_ptr<AppState> state;
    // The virtual keyboard's device: this machine has none.
    std::shared_ptr<test_uinput::FakeDevice> device = std::make_shared<test_uinput::FakeDevice>();
    brimlatch_lib::harness::Commands commands{host.app()};
    // Read once per test, so the ages given to seed() count back from one fixed moment and the
    // order of seeded entries does not depend on how fast the test runs.
    std::int64_t now = bl_core::now_ms();

    // Builds the program around a fresh database: the state is managed before the commands are
    // registered, and the windows are open before a scenario is started in them by label. The
    // clipboard watcher is not started here; tests that need it hand it to state->parts
    // themselves.
    void SetUp() override {
        static const store::ClipboardModule module;
        const bl_core::Module* const modules[] = {&module};
        auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
        ASSERT_TRUE(db) << db.error().message();
        state = brimlatch_lib::harness::app_state(host.app(), std::move(*db), dir / "data", "device-a", {},
                                                  device->calls());
        host.app().manage(state);
        brimlatch_lib::commands::clipboard::register_commands(commands.dispatcher());
        for (auto config : brimlatch_lib::harness::loaded_windows()) host.open(config);
        for (const auto& label : labels) host.scenario(label, "events");
    }
    // Stops what a test gave to state->parts, such as the watcher, while the database, clipboard
    // service and directory it works on still exist.
    void TearDown() override { state->parts.stop(); }

    // call() keeps the whole envelope, with ok and either value or error, for tests that look at
    // refusals; value() serves where the answer itself is of interest.
    Json call(const std::string& cmd, const Json& args = Json::object()) { return commands.envelope(cmd, args); }
    Json value(const std::string& cmd, const Json& args = Json::object()) { return commands.value(cmd, args); }
    // How often each page has heard "clipboard://changed" so far.
    std::vector<int> heard() { return brimlatch_lib::harness::heard(host, labels, "clipboard://changed"); }

    // Stores a capture as if it had been copied `ago` before now.
    std::int64_t seed(const store::Capture& capture, std::chrono::milliseconds ago) {
        // Writes straight to the store, so an entry can be given any age and no selection changes
        // hands. An age of 50s arrives as 50000 milliseconds and is stored as now - 50000.
        auto conn = state->db->conn();
        auto r = store::ingest_capture(*conn, state->clipboard->blob_dir(), capture, std::nullopt, now - ago.count(),
                                       store::service_limits);
        EXPECT_TRUE(r) << r.error().message();
        // Ingesting can succeed without storing. That outcome is reported as a failure, and the 0
        // returned merely lets the function end.
        if (auto* s = std::get_if<store::Stored>(&*r)) return s->entry.id;
        ADD_FAILURE() << "not stored";
        return 0;
    }
    // A flat picture of 8 by 8 pixels at three bytes each, 192 bytes in all. It goes through
    // prepare_image as a copied PNG would, and its pixels are the same at each call.
    store::Capture png() {
        std::vector<std::uint8_t> px(8 * 8 * 3, 90);
        auto bytes = *support::image::Image::from_pixels({8, 8}, false, px).encode_png();
        return *store::prepare_image("image/png", bytes, store::service_limits);
    }
    // Pinned entries are listed before newer ones, so this is the latest entry only while nothing
    // is pinned.
    Json top() { return value("clip_list", {{"limit", 1}})[0]; }
    // Another application, xclip, copies the text and owns the clipboard while the child lives.
    process::Result<process::Child> copy_elsewhere(const std::string& text) {
        fs::path file = dir / "copied-elsewhere.txt";
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before xclip opens the file.
        std::ofstream(file) << text;
        process::Options xclip;
        xclip.program = "xclip";
        // With -quiet xclip stays in the foreground, so the returned child is itself the owner of
        // the selection. Without it xclip would fork and the child would exit at once. Callers
        // keep the result in a variable for as long as the copy has to stay available.
        xclip.args = {"-quiet", "-selection", "clipboard", "-target", "UTF8_STRING", "-i", file.string()};
        xclip.out = xclip.err = process::Stdio::Null;
        return process::spawn(xclip);
    }
};

// Each row gives a call, its full reply and how many change events each page hears from it.
// Deleting an unknown id or clearing an empty history still succeeds and is announced, while
// choosing a paste method succeeds silently.
TEST_F(ClipboardCommands, FailuresAnswerTheirCodeAndOnlyChangesAreAnnounced) {
    // Failures come in two shapes: a command that ran and failed answers an object with code and
    // message, while arguments refused before it runs answer a plain string.
    auto error = [](const char* code, const std::string& message) {
        return Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
    };
    auto rejected = [](const std::string& text) { return Json{{"ok", false}, {"error", text}}; };
    const Json ok_null = {{"ok", true}, {"value", nullptr}};
    struct Case {
        std::string cmd;
        Json args;
        Json reply;
        int events;
    };
    const Case cases[] = {
        {"clip_pin", {{"id", 999}, {"pinned", true}}, error("not_found", "clipboard entry 999 not found"), 0},
        {"clip_copy", {{"id", 999}}, error("not_found", "clipboard entry 999 not found"), 0},
        {"clip_delete", {{"id", 999}}, ok_null, 1},
        {"clip_clear", {{"keepPinned", false}}, {{"ok", true}, {"value", 0}}, 1},
        {"clip_set_paste_method", {{"method", "portal"}}, ok_null, 0},
        {"clip_set_auto_paste", {{"enabled", false}}, ok_null, 1},
        {"clip_set_paste_method",
         {{"method", "Portal"}},
         rejected("invalid args `method` for command `clip_set_paste_method`: unknown paste method \"Portal\""),
         0},
        {"clip_delete", Json::object(),
         rejected("invalid args `id` for command `clip_delete`: command clip_delete missing required key id"), 0},
        {"clip_set_paused",
         {{"paused", "yes"}},
         rejected(
             "invalid args `paused` for command `clip_set_paused`: invalid type: expected a boolean, found string"),
         0},
    };
    // The expected counts are carried from row to row on top of this starting point. The rows add
    // 0, 0, 1, 1, 0, 1, 0, 0 and 0, so each page ends three events above it, and an event too many
    // in one row is not hidden by the next.
    std::vector<int> expect = heard();
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.cmd, c.args), c.reply) << c.cmd << " " << c.args.dump();
        for (auto& n : expect) n += c.events;
        EXPECT_EQ(heard(), expect) << c.cmd << " " << c.args.dump();
    }
    // The rejected method never reached the service.
    auto conn = state->db->conn();
    // Settings hold JSON text, hence the inner quotes. The value is the one from the accepted row
    // above.
    EXPECT_EQ(*bl_core::settings::get_raw(*conn, "clipboard.paste_method"), "\"portal\"");
}

// Each change tells the pages what it was, so they mend their lists by one entry: a pin or a copy from the history
// carries the entry as it is now (a copy puts it above every other), a delete the id, a clear the whole history.
TEST_F(ClipboardCommands, ChangesTellThePagesWhatChanged) {
    const auto older = seed(store::TextCapture{"older words"}, 50s);
    const auto newer = seed(store::TextCapture{"newer words"}, 40s);
    // Taken before the pin, to show below that pinning leaves an entry's order as it was and
    // changes its flag alone.
    const Json newer_order = top()["order"];
    // Reads the newest payload on one page, so it has to be called after each command and before
    // the next one.
    auto last = [&] { return brimlatch_lib::harness::received(host, "clip-popup", "clipboard://changed").back(); };

    ASSERT_TRUE(call("clip_pin", {{"id", newer}, {"pinned", true}})["ok"]);
    auto pinned = last();
    EXPECT_EQ(pinned["change"], "entry");
    EXPECT_EQ(pinned["entry"]["id"], newer);
    EXPECT_EQ(pinned["entry"]["pinned"], true);
    EXPECT_EQ(pinned["entry"]["order"], newer_order);

    // Copying from the history gives the older entry an order above the newer one's. In the list
    // it is still second, because the newer entry is pinned and pinned entries come first, hence
    // index 1 below.
    ASSERT_TRUE(call("clip_copy", {{"id", older}})["ok"]);
    auto copied = last();
    EXPECT_EQ(copied["change"], "entry");
    EXPECT_EQ(copied["entry"]["id"], older);
    EXPECT_GT(copied["entry"]["order"].get<std::int64_t>(), newer_order.get<std::int64_t>());
    EXPECT_EQ(framework::testing::unordered(copied["entry"]),
              framework::testing::unordered(value("clip_list", {{"limit", 2}})[1]));

    ASSERT_TRUE(call("clip_delete", {{"id", older}})["ok"]);
    EXPECT_EQ(framework::testing::unordered(last()),
              framework::testing::unordered(Json{{"change", "removed"}, {"id", older}}));
    // A clear names no ids, even when pinned entries survive it, so a page has to load its list
    // again. A changed setting is told apart from changes to entries by the word status.
    ASSERT_TRUE(call("clip_clear", {{"keepPinned", true}})["ok"]);
    EXPECT_EQ(last(), (Json{{"change", "history"}}));
    ASSERT_TRUE(call("clip_set_auto_paste", {{"enabled", false}})["ok"]);
    EXPECT_EQ(last(), (Json{{"change", "status"}}));
}

// The order is pinned first, then newest first: the pinned text is the oldest at 50s, yet leads
// the ones of 20s, 30s and 40s. The limit applies after that ordering, so a limit of 2 gives the
// pinned text and the newest one.
TEST_F(ClipboardCommands, ListsAndSearchesByKindAndLimit) {
    const auto old_text = seed(store::TextCapture{"git status --short"}, 50s);
    const auto picture = seed(png(), 40s);
    const auto files = seed(store::FilesCapture{{"/tmp/a.txt"}}, 30s);
    const auto new_text = seed(store::TextCapture{"https://example.org/status"}, 20s);
    EXPECT_EQ(value("clip_pin", {{"id", old_text}, {"pinned", true}})["pinned"], true);

    // Keeps the order of the list, so each row checks the sorting as well as the selection.
    auto ids = [](const Json& list) {
        std::vector<std::int64_t> out;
        for (const auto& e : list) out.push_back(e["id"]);
        return out;
    };
    using Ids = std::vector<std::int64_t>;
    struct Case {
        std::string cmd;
        Json args;
        Ids expect;
    };
    // A null argument counts as an absent one. The kind is matched by case, and an unknown kind
    // gives an empty list, not an error. A query of blanks works like a plain listing and still
    // obeys kind and limit.
    const Case cases[] = {
        {"clip_list", Json::object(), {old_text, new_text, files, picture}},
        {"clip_list", {{"limit", nullptr}, {"kind", nullptr}}, {old_text, new_text, files, picture}},
        {"clip_list", {{"limit", 2}}, {old_text, new_text}},
        {"clip_list", {{"kind", "text"}}, {old_text, new_text}},
        {"clip_list", {{"kind", "Text"}}, {}},
        {"clip_search", {{"query", "   "}, {"limit", 3}}, {old_text, new_text, files}},
        {"clip_search", {{"query", "status"}}, {old_text, new_text}},
        {"clip_search", {{"query", "status"}, {"kind", "image"}}, {}},
        {"clip_search", {{"query", " "}, {"kind", "image"}}, {picture}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(value(c.cmd, c.args)), c.expect) << c.cmd << " " << c.args.dump();
}

TEST_F(ClipboardCommands, CopyPutsTheEntryBackWithoutRecordingItAgain) {
    // Starts the real watcher, owned by the state so that TearDown stops it. The test must wait
    // for running before it copies, since a change made earlier could pass unseen.
    state->parts.own("the clipboard", brimlatch_lib::services::clipboard::start(
                                          *state->db, *state->clipboard, state->data_dir / "held"));
    ASSERT_TRUE(support::testing::eventually([&] { return value("clip_status")["state"] == "running"; }, deadline()));
    const auto text = seed(store::TextCapture{"kubectl get pods -A"}, 30s);
    seed(store::TextCapture{"newer"}, 20s);
    // Taken after the seeding, so the difference below comes from the copy alone.
    const std::vector<int> before = heard();

    // The entry moves above the newer one, but its copy count stays at 1: taking it from the
    // history is not a new copy. Each page hears one event; a second would mean the watcher had
    // recorded the program's own write.
    EXPECT_TRUE(value("clip_copy", {{"id", text}}).is_null());
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "kubectl get pods -A");
    EXPECT_EQ(top()["id"], text);
    EXPECT_EQ(top()["copyCount"], 1);
    std::vector<int> after = before;
    for (auto& n : after) ++n;
    EXPECT_EQ(heard(), after);

    // Another application's copy, made once our own write's window has closed, lands; so the watcher has been
    // through our own write by now.
    ASSERT_TRUE(support::testing::eventually(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            return !state->clipboard->is_own_echo(store::TextCapture{"kubectl get pods -A"}, now);
        },
        deadline()));
    // Held until the end of the test, so xclip goes on owning the clipboard while the watcher
    // reads it.
    auto owner = copy_elsewhere("from another program");
    ASSERT_TRUE(owner) << owner.error().message();
    ASSERT_TRUE(support::testing::eventually([&] { return top()["preview"] == "from another program"; }, deadline()));
    Json all = value("clip_list");
    // Three rows are the two seeded ones and the foreign copy. The unchanged count on the second
    // row shows that the program's own write was not merged into it either.
    ASSERT_EQ(all.size(), 3u) << all.dump();
    EXPECT_EQ(all[1]["id"], text);
    EXPECT_EQ(all[1]["copyCount"], 1);
}

// A photo copied back is on the clipboard as it is once the command has answered; its PNG is made for the program
// that asks, while the program goes on answering. A copy the user makes straight after is kept.
TEST_F(ClipboardCommands, APhotoCopiedBackAnswersAtOnceAndTheNextCopyIsKept) {
    state->parts.own("the clipboard", brimlatch_lib::services::clipboard::start(
                                          *state->db, *state->clipboard, state->data_dir / "held"));
    ASSERT_TRUE(support::testing::eventually([&] { return value("clip_status")["state"] == "running"; }, deadline()));
    // 4000 by 3000 pixels at three bytes each make 36,000,000 bytes, enough for the conversion to
    // PNG to take noticeable time.
    std::vector<std::uint8_t> px(std::size_t{4000} * 3000 * 3);
    // A row has 12000 bytes, so i / 12000 is the row and i / 3 % 4000 the column. Their XOR, cut
    // to its low eight bits, gives a grey pattern: byte 12003 lies in row 1, column 1 and becomes
    // 0.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i / 3 % 4000) ^ (i / 12000));
    auto jpeg = *support::image::Image::from_pixels({4000, 3000}, false, px).encode_jpeg(90);
    auto prepared = store::prepare_image("image/jpeg", jpeg, store::service_limits);
    ASSERT_TRUE(prepared);
    const auto photo = seed(*prepared, 20s);
    seed(store::TextCapture{"newer"}, 10s);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(value("clip_copy", {{"id", photo}}).is_null());
    const auto copied = std::chrono::steady_clock::now();
    process::Options png_reader;
    png_reader.program = "xclip";
    png_reader.args = {"-o", "-selection", "clipboard", "-target", "image/png"};
    png_reader.out = png_reader.err = process::Stdio::Null;
    // Started but not waited for, so the request for the PNG is under way while clip_status is
    // asked. Its exit is checked at the end of the test.
    auto converting = process::spawn(png_reader);
    ASSERT_TRUE(converting) << converting.error().message();
    const auto status_asked = std::chrono::steady_clock::now();
    EXPECT_EQ(value("clip_status")["state"], "running");
    const auto answered = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // The times go into the test's results and are not compared with a limit, so a slow machine
    // does not fail here.
    RecordProperty("clip_copy_ms", std::to_string(ms(copied - asked)));
    RecordProperty("clip_status_during_conversion_ms", std::to_string(ms(answered - status_asked)));
    // The JPEG comes back byte for byte, not encoded again. Comparing inside EXPECT_TRUE keeps a
    // mismatch from printing the whole picture.
    EXPECT_TRUE(clipboard_as("image/jpeg") == std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(top()["id"], photo);

    // Taken while the PNG may still be in the making. The new text must be recorded as a third row
    // beside the photo and the seeded text, not be mistaken for part of the program's own write.
    auto owner = copy_elsewhere("copied right after");
    ASSERT_TRUE(owner) << owner.error().message();
    ASSERT_TRUE(support::testing::eventually([&] { return top()["preview"] == "copied right after"; }, deadline()));
    EXPECT_EQ(value("clip_list").size(), 3u) << value("clip_list").dump();
    // The program that asked for the PNG gets it although the clipboard has passed on meanwhile.
    auto ended = converting->wait_until(deadline());
    // Checks the wait itself first and then the value it carries.
    ASSERT_TRUE(ended && *ended);
}

// The database starts empty and nothing is seeded, so the size of the history shows directly which
// writes were recorded.
TEST_F(ClipboardCommands, ASecretCopyCarriesTheHintAndAddsNoHistoryRowWhileAPlainOneDoes) {
    state->parts.own("the clipboard", brimlatch_lib::services::clipboard::start(
                                          *state->db, *state->clipboard, state->data_dir / "held"));
    ASSERT_TRUE(support::testing::eventually([&] { return value("clip_status")["state"] == "running"; }, deadline()));

    EXPECT_TRUE(value("clipboard_write", {{"text", "BL1-ABCDEF-GHIJKL"}, {"secret", true}}).is_null());
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "BL1-ABCDEF-GHIJKL");
    // Clipboard managers that follow the KDE convention read this target and leave a selection
    // marked secret out of their history. The text itself stays readable, so pasting works as
    // usual.
    EXPECT_EQ(clipboard_as("x-kde-passwordManagerHint"), "secret");
    EXPECT_NE(clipboard_as("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);

    // The watcher handles owner changes in order, so once the plain copy is recorded the secret has been seen.
    ASSERT_TRUE(support::testing::eventually(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            return !state->clipboard->is_own_echo(store::TextCapture{"BL1-ABCDEF-GHIJKL"}, now);
        },
        deadline()));
    // Unlike an entry copied back from the history, a plain write is recorded as a new row. It is
    // the only one, so the secret left none.
    EXPECT_TRUE(value("clipboard_write", {{"text", "plain words"}, {"secret", false}}).is_null());
    EXPECT_NE(clipboard_as("TARGETS").find("UTF8_STRING"), std::string::npos);
    EXPECT_EQ(clipboard_as("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
    ASSERT_TRUE(support::testing::eventually([&] { return top()["preview"] == "plain words"; }, deadline()));
    EXPECT_EQ(value("clip_list").size(), 1u) << value("clip_list").dump();
    // Leaving the flag out has the same effect as false: the text reaches the history.
    EXPECT_TRUE(value("clipboard_write", {{"text", "without the flag"}}).is_null());
    ASSERT_TRUE(support::testing::eventually([&] { return top()["preview"] == "without the flag"; }, deadline()));
}

// Covers a partly lost file entry, a wholly lost one and a picture whose stored file is gone. One
// surviving file is enough for a copy; with none left the command answers missing.
TEST_F(ClipboardCommands, CopyOffersTheFilesAndPictureThatAreStillThere) {
    const fs::path gone = dir / "gone.txt", kept = dir / "kept.txt";
    std::ofstream(gone) << "1";
    std::ofstream(kept) << "2";
    const auto both = seed(store::FilesCapture{{gone.string(), kept.string()}}, 40s);
    const auto lost = seed(store::FilesCapture{{(dir / "never-a.txt").string(), (dir / "never-b.txt").string()}}, 30s);
    const auto picture = seed(png(), 20s);
    seed(store::TextCapture{"newest"}, 10s);
    // Removed after the capture was stored, so the entry still names both paths and the check for
    // existing files has to happen at the copy.
    fs::remove(gone);

    EXPECT_TRUE(value("clip_copy", {{"id", both}}).is_null());
    // The expected path is the canonical one, with symbolic links resolved, and the vanished file
    // is left out without an error.
    EXPECT_EQ(clipboard_as("text/uri-list"), "file://" + fs::canonical(kept).string());
    // A file manager pastes the file, a terminal its path.
    EXPECT_EQ(clipboard_as("x-special/gnome-copied-files"), "copy\nfile://" + fs::canonical(kept).string());
    EXPECT_EQ(clipboard_as("UTF8_STRING"), fs::canonical(kept).string());

    const std::vector<int> before = heard();
    struct Case {
        std::int64_t id;
        Json reply;
    };
    auto missing = [](const std::string& message) {
        return Json{{"ok", false}, {"error", {{"code", "missing"}, {"message", message}}}};
    };
    // Empties the image directory behind the store's back: the picture's row remains while the
    // file it points to is gone.
    for (const auto& f : fs::directory_iterator(state->clipboard->blob_dir())) fs::remove(f.path());
    const Case cases[] = {
        {lost, missing("these files no longer exist")},
        {picture, missing("image file is gone: No such file or directory")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("clip_copy", {{"id", c.id}}), c.reply);
        // The entry went to the top all the same, unannounced.
        EXPECT_EQ(top()["id"], c.id);
    }
    // A failed copy leaves the pages untold and the clipboard as it was: it still offers the file
    // from the successful copy above.
    EXPECT_EQ(heard(), before);
    EXPECT_EQ(clipboard_as("text/uri-list"), "file://" + fs::canonical(kept).string());
}

namespace paste = brimlatch_lib::services::clipboard;
using support::testing::FakePortal;

// What the fake portal saw, as keysym:state with 1 for pressed and 0 for released. 0xffe1 is the
// left Shift, 0xff63 Insert, 0xffe3 the left Control and 0x76 the letter v. The modifier goes down
// first and comes up last, so the other key is struck while it is held.
const std::string kShiftInsertKeys = "0xffe1:1 0xff63:1 0xff63:0 0xffe1:0";
const std::string kCtrlVKeys = "0xffe3:1 0x76:1 0x76:0 0xffe3:0";
// The same strokes as Linux input events, written type:code:value. Type 1 is a key event, with
// codes 42 and 110 for left Shift and Insert, 29 and 47 for left Control and V. Each is followed
// by a 0:0:0 report, which tells readers that the event is complete.
const std::string kShiftInsertEvents = "1:42:1 0:0:0 1:110:1 0:0:0 1:110:0 0:0:0 1:42:0 0:0:0";
const std::string kCtrlVEvents = "1:29:1 0:0:0 1:47:1 0:0:0 1:47:0 0:0:0 1:29:0 0:0:0";

struct ClipPaste : ClipboardCommands {
    framework::Window& popup() { return *host.app().window("clip-popup"); }
    // A failed query counts as hidden.
    bool popup_visible() { return popup().is_visible().value_or(false); }
    void show_popup() {
        // A failed assertion here leaves this helper, not the test that called it. The loop has to
        // turn before the window counts as visible, hence the pumping.
        ASSERT_TRUE(popup().show());
        ASSERT_TRUE(framework::testing::pump_until([&] { return popup_visible(); }));
    }
    void use(const std::string& method) { value("clip_set_paste_method", {{"method", method}}); }
    // A failed read and an absent setting both come back empty. A stored token is returned as raw
    // JSON, so comparisons carry the inner quotes.
    std::optional<std::string> stored_token() {
        auto conn = state->db->conn();
        auto raw = bl_core::settings::get_raw(*conn, paste::kPasteTokenKey);
        return raw && *raw ? **raw : std::optional<std::string>();
    }
};

TEST_F(ClipPaste, TextTypesShiftInsertAndPicturesOrFilesCtrlVOnBothRoads) {
    FakePortal portal;
    const fs::path file = dir / "report.txt";
    std::ofstream(file) << "r";
    const auto text = seed(store::TextCapture{"make test"}, 30s);
    const auto picture = seed(png(), 20s);
    const auto files = seed(store::FilesCapture{{file.string()}}, 10s);
    struct Case {
        std::int64_t id;
        std::string name;
        std::string events;
        std::string keys;
    };
    const Case cases[] = {
        {text, "text", kShiftInsertEvents, kShiftInsertKeys},
        {picture, "picture", kCtrlVEvents, kCtrlVKeys},
        {files, "files", kCtrlVEvents, kCtrlVKeys},
    };
    // Each entry is pasted by both methods in turn. The device's writes and the portal's calls are
    // cleared before each paste, so a check sees the strokes of that paste alone.
    for (const auto& c : cases) {
        use("uinput");
        device->writes.clear();
        EXPECT_TRUE(value("clip_paste", {{"id", c.id}}).is_null()) << c.name;
        EXPECT_EQ(device->events(), c.events) << c.name;

        use("portal");
        portal.clear();
        EXPECT_TRUE(value("clip_paste", {{"id", c.id}}).is_null()) << c.name;
        EXPECT_EQ(portal.keys(), c.keys) << c.name;
    }
}

// Four pastes follow the session's life: the first opens it without a token and stores the one it
// is given, the second reuses it, the third goes through the keyboard device and closes it, the
// fourth opens a new one with the stored token.
TEST_F(ClipPaste, ThePortalTokenIsStoredOnceAndTheSessionClosedBeforeAKeyboardPaste) {
    FakePortal portal;
    const auto text = seed(store::TextCapture{"ls -la"}, 10s);
    use("portal");
    EXPECT_TRUE(value("clip_paste", {{"id", text}}).is_null());
    EXPECT_EQ(stored_token(), "\"token-1\"");
    EXPECT_EQ(portal.calls()[1].args.find("restore_token"), std::string::npos)
        << "no token stored yet for the first opening";

    // The portal would now hand out another token, but this is seen only when a session is opened,
    // so the stored one must stay token-1 through the next paste.
    portal.set_script({.restore_token = "token-2"});
    portal.clear();
    EXPECT_TRUE(value("clip_paste", {{"id", text}}).is_null());
    EXPECT_EQ(portal.methods().find("CreateSession"), std::string::npos) << "the open session was reused";
    EXPECT_EQ(stored_token(), "\"token-1\"");

    use("uinput");
    portal.clear();
    EXPECT_TRUE(value("clip_paste", {{"id", text}}).is_null());
    // The portal hears nothing but the Close; the strokes go to the device, which had no writes in
    // this test before.
    EXPECT_EQ(portal.methods(), "Close");
    EXPECT_EQ(device->events(), kShiftInsertEvents);

    // The next portal session is offered the stored token.
    use("portal");
    portal.clear();
    EXPECT_TRUE(value("clip_paste", {{"id", text}}).is_null());
    // The second call of the new session carries the token in the text form of a D-Bus value. The
    // portal's answer then replaces it with token-2, ready for the following session.
    EXPECT_NE(portal.calls()[1].args.find("'restore_token': <'token-1'>"), std::string::npos) << portal.calls()[1].args;
    EXPECT_EQ(stored_token(), "\"token-2\"");
}

TEST_F(ClipPaste, AnUnknownEntryAnswersTheCopyErrorAndLeavesThePopupUp) {
    show_popup();
    brimlatch_lib::harness::LogLines log;
    // The loop turns during the call, so a request to hide the popup would have had a chance to
    // take effect before the check below.
    EXPECT_EQ(commands.call_pumped("clip_paste", {{"id", 999}}),
              (Json{{"ok", false}, {"error", {{"code", "not_found"}, {"message", "clipboard entry 999 not found"}}}}));
    EXPECT_TRUE(popup_visible());
    EXPECT_EQ(log.text().find("auto-paste"), std::string::npos) << log.text();
    // The copy failed first, so no keystroke was tried and the device was not even opened.
    EXPECT_EQ(device->opened.size(), 0u);
}

TEST_F(ClipPaste, EveryFailedPasteAnswersPasteFailedAndIsLogged) {
    const auto text = seed(store::TextCapture{"cargo build"}, 10s);
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string message;
    };
    // The rows build on each other. The first has no fake portal on the bus. The third keeps the
    // method uinput from the second and makes the device available again, so what fails is the
    // stored token: 7 is valid JSON but not a string.
    const Case cases[] = {
        {"no portal on the bus", [&] { use("portal"); }, "remote desktop portal unavailable: "},
        {"no access to the device",
         [&] {
             use("uinput");
             device->fail_open = EACCES;
         },
         "cannot open /dev/uinput: Permission denied; one-time setup needed"},
        {"an unreadable token",
         [&] {
             device->fail_open = 0;
             auto conn = state->db->conn();
             ASSERT_TRUE(bl_core::settings::set_raw(*conn, paste::kPasteTokenKey, "7"));
         },
         "json error: "},
    };
    for (const auto& c : cases) {
        c.arrange();
        // The previous row ended with the popup hidden, so it is shown again for each one.
        show_popup();
        brimlatch_lib::harness::LogLines log;
        // The loop turns meanwhile, so the popup can be hidden.
        Json reply = commands.call_pumped("clip_paste", {{"id", text}});
        ASSERT_TRUE(reply.is_object()) << c.name;
        EXPECT_EQ(reply["ok"], false) << c.name;
        EXPECT_EQ(reply["error"]["code"], "paste_failed") << c.name;
        std::string message = reply["error"]["message"];
        // The table holds just the beginning, since the rest may be the library's own wording. The
        // log line is then checked against the full message from the reply.
        EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
        EXPECT_NE(log.text().find("brimlatch_lib::commands::clipboard: auto-paste failed error=\"" + message + "\""),
                  std::string::npos)
            << log.text();
        // The entry is on the clipboard and the popup went away all the same.
        EXPECT_EQ(clipboard_as("UTF8_STRING"), "cargo build") << c.name;
        EXPECT_TRUE(framework::testing::pump_until([&] { return !popup_visible(); })) << c.name;
    }
}

TEST_F(ClipPaste, ASuccessIsLogged) {
    const auto text = seed(store::TextCapture{"npm ci"}, 10s);
    use("uinput");
    brimlatch_lib::harness::LogLines log;
    EXPECT_TRUE(value("clip_paste", {{"id", text}}).is_null());
    EXPECT_NE(log.text().find("brimlatch_lib::commands::clipboard: auto-pasted"), std::string::npos) << log.text();
}

TEST_F(ClipPaste, HousekeepingLiftsAPauseThatHasEnded) {
    {
        auto conn = state->db->conn();
        ASSERT_TRUE(bl_core::settings::set(*conn, "clipboard.paused", true));
        // One second before now: the pause is already over but still marked as on, which is what
        // the housekeeping has to notice.
        ASSERT_TRUE(bl_core::settings::set<std::int64_t>(*conn, "clipboard.paused_until", now - 1000));
    }
    // A second state on the same file, opened after the settings were written, so that its
    // clipboard service starts out paused. The fixture's own service was built before them.
    auto db = bl_core::Db::open(dir / "brimlatch.db", {});
    ASSERT_TRUE(db);
    auto paused = brimlatch_lib::harness::app_state(host.app(), std::move(*db), dir / "data", "device-a");
    ASSERT_TRUE(paused->clipboard->pause_expired());
    paste::housekeep(*paused->db, *paused->clipboard);
    EXPECT_FALSE(paused->clipboard->status().paused);
    // Read through the first database, which shows that the end of the pause was written to the
    // file and not just kept in memory.
    auto conn = state->db->conn();
    EXPECT_EQ(*bl_core::settings::get_raw(*conn, "clipboard.paused"), "false");
}

// The housekeeping sleeps while it has nothing to look after; a timed pause and a portal paste each wake it, and
// its passes then end the pause and close the idle session as the clocks move past them.
TEST_F(ClipPaste, HousekeepingWakesForATimedPauseAndAPortalSession) {
    FakePortal portal;
    const auto start = std::chrono::steady_clock::now();
    // Shared and atomic, because the clocks are read by the housekeeping while the test moves
    // them. Time stands still except when the test adds to it.
    auto moved = std::make_shared<std::atomic<std::int64_t>>(0);  // milliseconds the clocks are moved on
    // The wall clock and the steady clock move together by the same amount, so one addition
    // carries both kinds of deadline forward.
    const store::ClipboardService::Clocks clocks{
        [moved, wall = now] { return wall + moved->load(); },
        [moved, start] { return start + std::chrono::milliseconds(moved->load()); }};
    auto db = bl_core::Db::open(dir / "brimlatch.db", {});
    ASSERT_TRUE(db);
    std::unique_ptr<store::ClipboardService> service;
    {
        auto conn = (*db)->conn();
        service = std::make_unique<store::ClipboardService>(
            *conn, dir / "data" / "clipboard-images", [](const auto&) {}, clocks, device->calls());
    }
    AppState looked(std::move(*db), dir / "data", "device-a", std::move(service), brimlatch_lib::i18n::LangPref::Auto,
                    {});
    auto& clipboard = *looked.clipboard;
    // Passes a millisecond apart stand in for the ten seconds.
    paste::ClipboardWork work(*looked.db, clipboard, 1ms);
    ASSERT_TRUE(work.start_housekeeping());

    // A pause of one minute, so adding 60'000 milliseconds reaches its end exactly.
    ASSERT_TRUE(clipboard.set_paused(*looked.db, true, 1));
    *moved += 60'000;
    EXPECT_TRUE(support::testing::eventually([&] { return !clipboard.pause_expired(); }));
    EXPECT_FALSE(clipboard.is_paused());

    ASSERT_TRUE(clipboard.set_paste_method(*looked.db, store::PasteMethod::Portal));
    ASSERT_TRUE(paste::paste_into_focused(*looked.db, clipboard, false));
    // Reliable although passes run a millisecond apart: the clocks stand still, so the session
    // does not grow idle until the 45 seconds are added.
    EXPECT_TRUE(clipboard.paster().has_session());
    *moved += 45'000;
    EXPECT_TRUE(support::testing::eventually([&] { return !clipboard.paster().has_session(); }));
    // Ends the passes while the database and clipboard they work on still exist.
    work.stop();
}

TEST_F(ClipPaste, PasteInfoFollowsTheMethodAndTheProbes) {
    // pkexec is found on PATH, or not at all.
    const std::string old_path = std::getenv("PATH");
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/pkexec") << "#!/bin/sh\nexit 0\n";
    // A newly written file is not executable, so it would not count as a program on the path.
    fs::permissions(dir / "bin/pkexec", fs::perms::owner_all);
    struct Case {
        std::string method;
        int device_error;
        std::string path;
        std::string effective;
        bool can_enable;
    };
    // With auto the device decides: uinput if it opens, portal if access is denied. A method
    // chosen by name stays in effect even when its device cannot be opened. Whether setup can be
    // offered depends on pkexec being found, not on the method.
    const Case cases[] = {
        {"auto", 0, (dir / "bin").string(), "uinput", true},
        {"auto", EACCES, (dir / "bin").string(), "portal", true},
        {"uinput", EACCES, "/nonexistent", "uinput", false},
        {"portal", 0, "/nonexistent", "portal", false},
    };
    for (const auto& c : cases) {
        use(c.method);
        device->fail_open = c.device_error;
        // Changed around this one call alone, so programs started afterwards are found as before.
        setenv("PATH", c.path.c_str(), 1);
        Json info = value("clip_paste_info");
        setenv("PATH", old_path.c_str(), 1);
        EXPECT_EQ(info["method"], c.method);
        EXPECT_EQ(info["effective"], c.effective) << c.method << " " << c.device_error;
        EXPECT_EQ(info["canEnable"], c.can_enable) << c.path;
    }
    Json info = value("clip_paste_info");
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    // Names and order are both compared, so adding, dropping or moving a field fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "effective", "uinputAvailable", "ruleInstalled", "canEnable",
                                              "setupCommand", "native", "needsPermission", "portalAvailable"}));
    // This machine has no device and no rule, and this bus no portal until one comes.
    EXPECT_EQ(info["uinputAvailable"], false);
    EXPECT_EQ(info["portalAvailable"], false);
    {
        // The portal is on the bus only within this block, and a new query sees it at once, so the
        // answer is not remembered from the earlier call.
        FakePortal portal;
        EXPECT_EQ(value("clip_paste_info")["portalAvailable"], true);
    }
    EXPECT_EQ(info["ruleInstalled"], false);
    // Checks the length alone: any edit that changes the number of characters in the setup command
    // needs a new figure here.
    EXPECT_EQ(info["setupCommand"].get<std::string>().size(), 269u);
    EXPECT_EQ(info["native"], false);
    EXPECT_EQ(info["needsPermission"], false);
}

}  // namespace
