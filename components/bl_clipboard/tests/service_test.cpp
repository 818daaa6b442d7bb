#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bl_clipboard/service.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "fixture.hpp"
#include "support/image.hpp"
#include "support/testing/eventually.hpp"

using namespace bl_clipboard;
using bl_clipboard::testing::Store;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t noon = 1'765'800'000'000;

// Hand-driven clocks, so pauses and the own-write window can be stepped through exactly.
struct FakeClocks {
    std::atomic<std::int64_t> wall{noon};
    std::atomic<std::chrono::steady_clock::duration::rep> mono{0};

    ClipboardService::Clocks clocks() {
        return {
            [this] { return wall.load(); },
            [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(mono.load())); }};
    }
    void advance_mono(std::chrono::milliseconds d) { mono += std::chrono::steady_clock::duration(d).count(); }
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(mono.load()));
    }
};

// Counts change announcements, keeps what each said, and lets a test wait for one.
struct Changes {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    // "entry 3 pinned false count 1", "removed 3", "status", "history".
    std::vector<std::string> said;

    std::function<void(const Change&)> hook() {
        return [this](const Change& change) {
            auto j = to_json(change);
            std::string line = j["change"];
            if (j.contains("entry"))
                line += fmt::format(" {} pinned {} count {}", j["entry"]["id"].get<std::int64_t>(),
                                    j["entry"]["pinned"].get<bool>(), j["entry"]["copyCount"].get<std::int64_t>());
            if (j.contains("id")) line += fmt::format(" {}", j["id"].get<std::int64_t>());
            {
                std::lock_guard lock(mutex);
                ++count;
                said.push_back(std::move(line));
            }
            cv.notify_all();
        };
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return count >= n; });
    }
    int seen() {
        std::lock_guard lock(mutex);
        return count;
    }
};

struct Service : Store {
    FakeClocks fake;
    Changes changes;
    std::unique_ptr<ClipboardService> make() {
        auto c = conn();
        return std::make_unique<ClipboardService>(c, blobs, changes.hook(), fake.clocks());
    }
    std::string setting(std::string_view key) {
        auto c = conn();
        return bl_core::settings::get_raw(c, key)->value_or("absent");
    }
    void put(std::string_view key, std::string_view json) {
        auto c = conn();
        ASSERT_TRUE(bl_core::settings::set_raw(c, key, json));
    }
    std::int64_t entries() {
        auto c = conn();
        return static_cast<std::int64_t>(list(c, std::nullopt, 100)->size());
    }
};

}  // namespace

TEST(ClipService, DefaultsAndUnreadableSettings) {
    struct Case {
        const char* paused;
        const char* until;
        const char* auto_paste;
        const char* method;
        bool is_paused;
        bool auto_on;
        PasteMethod m;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, false, true, PasteMethod::Auto},
        {"\"yes\"", "null", "1", "\"xdotool\"", false, true, PasteMethod::Auto},
        {"true", "null", "false", "\"portal\"", true, false, PasteMethod::Portal},
        {"true", "1", "true", "\"uinput\"", false, true, PasteMethod::Uinput},
    };
    for (const auto& c : cases) {
        Service s;
        if (c.paused) s.put("clipboard.paused", c.paused);
        if (c.until) s.put("clipboard.paused_until", c.until);
        if (c.auto_paste) s.put("clipboard.auto_paste", c.auto_paste);
        if (c.method) s.put("clipboard.paste_method", c.method);
        auto svc = s.make();
        EXPECT_EQ(svc->is_paused(), c.is_paused) << c.paused;
        EXPECT_EQ(svc->auto_paste(), c.auto_on) << c.auto_paste;
        EXPECT_EQ(svc->paste_method(), c.m) << c.method;
    }
}

TEST(ClipService, TimedPauseAndResume) {
    Service s;
    auto svc = s.make();
    std::vector<bool> tray;
    svc->set_tray_item([&](bool checked) { tray.push_back(checked); });

    ASSERT_TRUE(svc->set_paused(*s.db, true, 15u));
    EXPECT_EQ(s.setting("clipboard.paused"), "true");
    EXPECT_EQ(s.setting("clipboard.paused_until"), std::to_string(noon + 900'000));
    EXPECT_TRUE(svc->is_paused());
    EXPECT_FALSE(svc->pause_expired());
    EXPECT_EQ(support::json::dump(to_json(svc->status())),
              R"({"backend":"none","state":"starting","detail":null,"paused":true,"pausedUntil":)" +
                  std::to_string(noon + 900'000) + R"(,"autoPaste":true,"storeError":null,"tooLarge":null})");
    EXPECT_EQ(tray, std::vector<bool>{false});

    s.fake.wall = noon + 900'000;
    EXPECT_FALSE(svc->is_paused());
    EXPECT_TRUE(svc->pause_expired());
    EXPECT_FALSE(svc->status().paused);
    EXPECT_FALSE(svc->status().paused_until);

    ASSERT_TRUE(svc->set_paused(*s.db, false, 30u));
    EXPECT_EQ(s.setting("clipboard.paused"), "false");
    EXPECT_EQ(s.setting("clipboard.paused_until"), "null");
    EXPECT_FALSE(svc->pause_expired());
    EXPECT_EQ(tray, (std::vector<bool>{false, true}));
    EXPECT_EQ(s.changes.seen(), 2);

    ASSERT_TRUE(svc->set_paused(*s.db, true, 0u));
    EXPECT_FALSE(svc->is_paused());
    EXPECT_TRUE(svc->pause_expired());
    ASSERT_TRUE(svc->set_paused(*s.db, true, std::nullopt));
    EXPECT_TRUE(svc->is_paused());
    EXPECT_EQ(s.setting("clipboard.paused_until"), "null");
    s.fake.wall = noon + 1'000'000'000;
    EXPECT_TRUE(svc->is_paused());
    EXPECT_FALSE(svc->pause_expired());

    // The state survives a restart through the settings.
    auto again = s.make();
    EXPECT_TRUE(again->is_paused());
}

TEST(ClipService, AutoPasteAndMethodSettings) {
    Service s;
    auto svc = s.make();
    ASSERT_TRUE(svc->set_paste_method(*s.db, PasteMethod::Uinput));
    EXPECT_EQ(s.setting("clipboard.paste_method"), "\"uinput\"");
    EXPECT_EQ(s.changes.seen(), 0);
    ASSERT_TRUE(svc->set_auto_paste(*s.db, false));
    EXPECT_EQ(s.setting("clipboard.auto_paste"), "false");
    EXPECT_EQ(s.changes.seen(), 1);
    EXPECT_FALSE(svc->status().auto_paste);
}

// Each change tells the pages what it was, so a page mends its list by one entry where it can: a capture stored or
// copied again carries the entry as it is now; a pause, a setting or a copy too large the status alone; a sweep the
// whole history.
TEST(ClipService, EachChangeSaysWhatChanged) {
    Service s;
    auto svc = s.make();
    svc->handle_capture(*s.db, TextCapture{"first"}, s.fake.now());
    s.fake.wall = noon + 10'000;
    svc->handle_capture(*s.db, TextCapture{"second"}, s.fake.now());
    s.fake.wall = noon + 20'000;
    svc->handle_capture(*s.db, TextCapture{"first"}, s.fake.now());
    ASSERT_TRUE(svc->set_paused(*s.db, true, 15u));
    ASSERT_TRUE(svc->set_paused(*s.db, false, std::nullopt));
    ASSERT_TRUE(svc->set_auto_paste(*s.db, false));
    svc->handle_capture(*s.db, OversizedCopy{false}, s.fake.now());
    s.exec("UPDATE clip_entries SET last_copied_at = 0, copied_at = 0 WHERE content = 'second'");
    svc->start_retention(*s.db, s.dir / "held");
    ASSERT_TRUE(s.changes.wait_for(8));
    svc.reset();
    EXPECT_EQ(s.changes.said, (std::vector<std::string>{"entry 1 pinned false count 1", "entry 2 pinned false count 1",
                                                        "entry 1 pinned false count 2", "status", "status", "status",
                                                        "status", "history"}));
}

TEST(ClipService, StatusFollowsTheWatcher) {
    Service s;
    auto svc = s.make();
    svc->set_watcher([] { return WatcherStatus{"x11", "retrying", "connection refused"}; });
    auto st = svc->status();
    EXPECT_EQ(st.backend, "x11");
    EXPECT_EQ(st.state, "retrying");
    EXPECT_EQ(st.detail, "connection refused");
}

TEST(ClipService, CaptureHandlerHonoursPauseAndOwnWrites) {
    Service s;
    auto svc = s.make();
    svc->handle_capture(*s.db, TextCapture{"first"}, s.fake.now());
    EXPECT_EQ(s.entries(), 1);
    EXPECT_EQ(s.changes.seen(), 1);

    // Within the window only the very content written is ours; another copy made meanwhile is the user's.
    struct Case {
        Copied written;
        Copied captured;
        bool recorded;
    };
    const Case cases[] = {
        {TextCapture{"ours"}, TextCapture{"ours"}, false},
        {TextCapture{"ours"}, TextCapture{"the user's own copy"}, true},
        {FilesCapture{{"/tmp/a", "/tmp/b"}}, FilesCapture{{"/tmp/a", "/tmp/b"}}, false},
        {FilesCapture{{"/tmp/a", "/tmp/b"}}, FilesCapture{{"/tmp/a"}}, true},
        {CopiedImage{"image/jpeg", {1, 2}}, TextCapture{"words of the user"}, true},
    };
    for (const auto& c : cases) {
        int before = s.entries();
        svc->expect_own_write(c.written);
        s.fake.advance_mono(1400ms);
        svc->handle_capture(*s.db, c.captured, s.fake.now());
        EXPECT_EQ(s.entries(), before + (c.recorded ? 1 : 0)) << c.written.index() << " " << c.captured.index();
    }
    svc->expect_own_write(TextCapture{"echo"});
    s.fake.advance_mono(1600ms);
    svc->handle_capture(*s.db, TextCapture{"echo"}, s.fake.now());
    EXPECT_EQ(s.entries(), 5);

    ASSERT_TRUE(svc->set_paused(*s.db, true, std::nullopt));
    svc->handle_capture(*s.db, FilesCapture{{"/tmp/z"}}, s.fake.now());
    EXPECT_EQ(s.entries(), 5);
    ASSERT_TRUE(svc->set_paused(*s.db, false, std::nullopt));
    int before = s.changes.seen();
    svc->handle_capture(*s.db, CopiedImage{"image/png", {1, 2, 3}}, s.fake.now());
    svc->handle_capture(*s.db, TextCapture{"   "}, s.fake.now());
    EXPECT_EQ(s.entries(), 5);
    EXPECT_EQ(s.changes.seen(), before);
}

// The watcher sees a copy when its owner takes the clipboard and reads its content a while later: whether the copy is
// recorded, and the time it is dated by, is decided by the moment it was made, whatever changed before its content
// came (a Resume pressed meanwhile lets no password copied during the pause in).
TEST(ClipService, ACopyIsJudgedByTheStateItWasMadeIn) {
    using Step = std::function<void(Service&, ClipboardService&)>;
    const auto pause = [](std::optional<std::uint32_t> minutes) {
        return [minutes](Service& s, ClipboardService& svc) { ASSERT_TRUE(svc.set_paused(*s.db, true, minutes)); };
    };
    const Step resume = [](Service& s, ClipboardService& svc) {
        ASSERT_TRUE(svc.set_paused(*s.db, false, std::nullopt));
    };
    const auto later = [](std::chrono::milliseconds by) {
        return [by](Service& s, ClipboardService&) {
            s.fake.advance_mono(by);
            s.fake.wall += by.count();
        };
    };
    const auto then = [](std::vector<Step> steps) {
        return [steps](Service& s, ClipboardService& svc) {
            for (const auto& step : steps) step(s, svc);
        };
    };
    struct Case {
        std::string name;
        Step made_in;    // the state the copy is made in
        Step meanwhile;  // what happens before its content arrives
        Copied copied;
        bool recorded;
    };
    const Case cases[] = {
        {"copied during a pause, its content read after Resume", pause(std::nullopt), resume, TextCapture{"hunter2"},
         false},
        {"copied in a timed pause's last second, read once it ran out", then({pause(15u), later(899'500ms)}),
         later(1'000ms), TextCapture{"hunter2"}, false},
        {"too large, copied during a pause, told after Resume", pause(std::nullopt), resume, OversizedCopy{true},
         false},
        {"copied just before a pause, read during it", later(0ms), pause(std::nullopt), TextCapture{"kept"}, true},
        {"the program's own write, read once its window closed",
         then({[](Service&, ClipboardService& svc) { svc.expect_own_write(TextCapture{"ours"}); }, later(1'400ms)}),
         later(200ms), TextCapture{"ours"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service s;
        auto svc = s.make();
        c.made_in(s, *svc);
        const auto copied_at = s.fake.now();
        const std::int64_t copied_wall = s.fake.wall;
        // The owner takes its time to answer.
        later(100ms)(s, *svc);
        c.meanwhile(s, *svc);
        later(200ms)(s, *svc);
        svc->handle_capture(*s.db, c.copied, copied_at);
        auto conn = s.conn();
        auto listed = list(conn, std::nullopt, 10);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), c.recorded ? 1u : 0u);
        if (c.recorded && !listed->empty()) EXPECT_EQ((*listed)[0].copied_at, copied_wall);
        EXPECT_EQ(svc->status().too_large, std::nullopt);
    }
}

// A capture writes its picture, up to 10 MiB and flushed, before it waits for the connection, so a command that
// holds the connection meanwhile is not kept waiting behind the write.
TEST(ClipService, APictureIsWrittenWhileAnotherHoldsTheConnection) {
    Service s;
    auto svc = s.make();
    const std::vector<std::uint8_t> pixels(40 * 20 * 3, 90);
    auto png = support::image::Image::from_pixels({40, 20}, false, pixels).encode_png();
    ASSERT_TRUE(png);
    std::optional<bl_core::Conn> held = s.conn();
    std::thread capture([&] { svc->handle_capture(*s.db, CopiedImage{"image/png", *png}, s.fake.now()); });
    const bool written = support::testing::eventually([&] {
        std::error_code ec;
        return std::filesystem::exists(s.blobs, ec) && !std::filesystem::is_empty(s.blobs, ec);
    });
    held.reset();
    capture.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(s.entries(), 1);
}

// While another process holds the database in a write transaction, the history still reads through the reading
// connection, and copies made meanwhile wait in memory and are stored, in the order copied, once it lets go.
TEST(ClipService, CopiesMadeWhileAnotherProcessHoldsTheFileAreStoredOnceItIsFree) {
    Service s;
    auto svc = s.make();
    svc->handle_capture(*s.db, TextCapture{"before"}, s.fake.now());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((s.dir / "brimlatch.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(svc->start_retention(*s.db, s.dir / "held"));
    for (const char* text : {"first while held", "second while held"}) {
        s.fake.wall += 1000;
        svc->handle_capture(*s.db, TextCapture{text}, s.fake.now());
    }
    EXPECT_TRUE(svc->status().store_error.has_value());
    // This thread answers as the window's does: it never waits for another process. The retention keeps trying
    // the held copies, waiting for the file on the writing connection, and the list answers all the same.
    s.db->answer_at_once_on(std::this_thread::get_id());
    for (int turn = 0; turn < 20; ++turn) {
        auto reading = s.db->read();
        ASSERT_TRUE(reading) << turn << ": " << reading.error().message();
        auto listed = list(*reading, std::nullopt, 10);
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].preview, "before");
        std::this_thread::sleep_for(50ms);
    }
    s.db->answer_at_once_on(std::thread::id());
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(support::testing::eventually([&] { return s.entries() == 3; }));
    auto c = s.conn();
    auto listed = list(c, std::nullopt, 10);
    ASSERT_TRUE(listed);
    std::vector<std::string> texts;
    for (const auto& e : *listed) texts.push_back(e.preview);
    EXPECT_EQ(texts, (std::vector<std::string>{"second while held", "first while held", "before"}));
    EXPECT_EQ(svc->status().store_error, std::nullopt);
}

// Copies that wait for a file another process holds are kept in files of their own too: a service dropped
// meanwhile (a quit) loses none, and the next one stores them in the order copied, each exactly as it would have
// been stored at once. A run that stored them but ended before their files went (a kill) does not make the next
// store them again.
TEST(ClipService, CopiesThatWaitForTheFileOutliveTheServiceAndAreStoredOnce) {
    const std::vector<std::uint8_t> pixels(40 * 20 * 3, 90);
    auto png = support::image::Image::from_pixels({40, 20}, false, pixels).encode_png();
    ASSERT_TRUE(png);
    const std::vector<Copied> copies = {TextCapture{"first while held\xff\n"},
                                        FilesCapture{{"/home/me/a.txt", "/home/me/b\xfe.png"}},
                                        CopiedImage{"image/png", *png}};
    // Each as it is stored when nothing holds the file.
    auto copy_all = [&](Service& s, ClipboardService& svc) {
        for (const auto& copied : copies) {
            s.fake.wall += 1000;
            svc.handle_capture(*s.db, copied, s.fake.now());
        }
    };
    auto listed = [](Service& s) {
        auto c = s.conn();
        return *list(c, std::nullopt, 10);
    };
    Service sound;
    copy_all(sound, *sound.make());
    ASSERT_EQ(listed(sound).size(), 3u);

    Service s;
    const auto held = s.dir / "held";
    auto waiting = [&] {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(held, ec)) files.push_back(e.path());
        return files;
    };
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((s.dir / "brimlatch.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // As at a quit: nothing waits for the other process.
    s.db->stop_waiting();
    {
        auto svc = s.make();
        ASSERT_TRUE(svc->start_retention(*s.db, held));
        copy_all(s, *svc);
    }
    EXPECT_EQ(s.entries(), 0);
    const auto files = waiting();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(std::filesystem::status(held).permissions(), std::filesystem::perms::owner_all);
    for (const auto& file : files)
        EXPECT_EQ(std::filesystem::status(file).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << file;
    const auto kept = s.dir / "kept";
    std::filesystem::create_directory(kept);
    for (const auto& file : files) std::filesystem::copy_file(file, kept / file.filename());
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    for (const char* run : {"the next run", "a run after one that ended before the files went"}) {
        auto svc = s.make();
        ASSERT_TRUE(svc->start_retention(*s.db, held)) << run;
        ASSERT_TRUE(support::testing::eventually([&] { return waiting().empty(); })) << run;
        svc.reset();
        EXPECT_EQ(listed(s), listed(sound)) << run;
        // The files back, as a kill between the stores and their removal leaves them.
        for (const auto& file : files) std::filesystem::copy_file(kept / file.filename(), file);
    }
}

TEST(ClipService, StatusCarriesTheLastStoreErrorUntilAStoreWorks) {
    Service s;
    auto svc = s.make();
    EXPECT_EQ(svc->status().store_error, std::nullopt);
    {
        // The disk fills up: every write of an entry fails as SQLite reports it.
        auto c = s.conn();
        ASSERT_TRUE(bl_core::exec(c,
                                  "CREATE TEMP TRIGGER full BEFORE INSERT ON clip_entries "
                                  "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;"));
    }
    svc->handle_capture(*s.db, TextCapture{"lost to the full disk"}, s.fake.now());
    EXPECT_EQ(s.entries(), 0);
    const auto failing = svc->status();
    ASSERT_TRUE(failing.store_error);
    EXPECT_NE(failing.store_error->find("database or disk is full"), std::string::npos) << *failing.store_error;
    EXPECT_EQ(to_json(failing)["storeError"], *failing.store_error);
    // The pages hear of it once, not at every capture that fails the same way.
    EXPECT_EQ(s.changes.seen(), 1);
    svc->handle_capture(*s.db, TextCapture{"also lost"}, s.fake.now());
    EXPECT_EQ(s.changes.seen(), 1);
    EXPECT_EQ(svc->status().store_error, failing.store_error);
    // Skipped captures store nothing and leave the error as it is.
    svc->handle_capture(*s.db, TextCapture{std::string(1'048'577, 'x')}, s.fake.now());
    EXPECT_EQ(svc->status().store_error, failing.store_error);

    {
        auto c = s.conn();
        ASSERT_TRUE(bl_core::exec(c, "DROP TRIGGER full"));
    }
    svc->handle_capture(*s.db, TextCapture{"space again"}, s.fake.now());
    EXPECT_EQ(s.entries(), 1);
    EXPECT_EQ(svc->status().store_error, std::nullopt);
    EXPECT_TRUE(to_json(svc->status())["storeError"].is_null());
}

TEST(ClipService, RetentionSweepsAtStartAndStopsWithTheService) {
    Service s;
    s.exec(
        "INSERT INTO clip_entries (content, content_hash, first_copied_at, last_copied_at) VALUES"
        " ('ancient', x'01', 0, 0), ('kept', x'02', 0, 1765800000000)");
    auto svc = s.make();
    ASSERT_TRUE(svc->start_retention(*s.db, s.dir / "held"));
    ASSERT_TRUE(s.changes.wait_for(1));
    svc.reset();
    EXPECT_EQ(s.entries(), 1);
}

TEST(ClipService, StatusSaysTheLastCopyWasTooLargeUntilACaptureIsStored) {
    Service s;
    auto svc = s.make();
    struct Case {
        std::string name;
        Copied copied;
        std::string kind;
    };
    const Case cases[] = {
        {"text over the limit", TextCapture{std::string(service_limits.max_text_bytes + 1, 'x')}, "text"},
        {"picture over the limit", CopiedImage{"image/png", Bytes(service_limits.max_image_bytes + 1, 0)}, "image"},
        {"text the watcher dropped", OversizedCopy{false}, "text"},
        {"picture the watcher dropped", OversizedCopy{true}, "image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = s.changes.seen();
        svc->handle_capture(*s.db, c.copied, s.fake.now());
        EXPECT_EQ(s.entries(), 0);
        EXPECT_EQ(svc->status().too_large, c.kind);
        EXPECT_EQ(to_json(svc->status())["tooLarge"], c.kind);
        // Each such copy is told to the pages once.
        EXPECT_EQ(s.changes.seen(), before + 1);
        svc->handle_capture(*s.db, TextCapture{"kept " + c.name}, s.fake.now());
        EXPECT_EQ(svc->status().too_large, std::nullopt);
        EXPECT_TRUE(to_json(svc->status())["tooLarge"].is_null());
        auto c2 = s.conn();
        ASSERT_TRUE(bl_core::exec(c2, "DELETE FROM clip_entries"));
    }
    // A copy made while recording is paused is not the history's business.
    ASSERT_TRUE(svc->set_paused(*s.db, true, std::nullopt));
    svc->handle_capture(*s.db, OversizedCopy{false}, s.fake.now());
    EXPECT_EQ(svc->status().too_large, std::nullopt);
}
