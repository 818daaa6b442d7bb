/*
 * Runs whole sync passes between devices with real databases and a loopback service, then checks
 * what ended up in the notes, the sync settings and the store. A pass pulls snapshots and logs,
 * merges them, pushes waiting rows and pictures, and may compact the logs into a snapshot. Faults
 * are planted by scripted or held answers, altered objects and database triggers, which must be in
 * place before the pass they are meant for. What carries over between passes lives in the device
 * and in the service, so a later pass shows whether a failed one left a state that can recover.
 * The last test wraps SQLite's file layer to count flushes to the disk.
 */
#include "bl_sync/engine.hpp"


#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bl_notes/images.hpp"
#include "bl_sync/cloud.hpp"
#include "bl_sync/state.hpp"
#include "bl_sync/test_server.hpp"
#include "device.hpp"
#include "support/image.hpp"
#include "support/testing/refused_threads.hpp"

using namespace bl_sync::engine;
using bl_sync::Result;
using bl_sync::crypto::Dek;
using bl_sync::testing::Device;
using bl_sync::testing::TestServer;
using Route = TestServer::Route;

namespace {

constexpr std::int64_t day_ms = 86'400'000;

using bl_core::now_ms;

using Tweak = std::function<void(SyncEngine&)>;
// Compaction on every pass from the first log on.
const Tweak compact_now = [](SyncEngine& e) {
    // One log is enough to compact, and a zero interval removes the wait since the last attempt,
    // which would otherwise skip the second of two passes in a row.
    e.compact_min_logs = 1;
    e.interval_ms = 0;
};

// One account at the loopback service, shared by every device of a test.
struct Cloud {
    // The server has to be declared before the account, since members are initialised in order and
    // the account is created through the server's URL.
    TestServer server;
    bl_sync::cloud::Account account = *bl_sync::cloud::create_account(server.url());
    // The devices of a test share this key, which is what lets one open the objects another has
    // sealed.
    Dek dek = Dek::random();

    // Builds a new transport and engine for each pass, so no memory of an earlier pass can help:
    // state comes from the device's database and clock and from the store.
    Result<SyncReport> pass(Device& device, const Tweak& tweak = {}) {
        bl_sync::cloud::CloudTransport transport(server.url(), account);
        SyncEngine engine{.layout = Layout(""),
                          .transport = transport,
                          .dek = dek,
                          .device_id = device.id(),
                          .device_name = "test device",
                          .pictures_dir = device.pictures()};
        // Runs after the defaults are set and just before the pass. An empty std::function tests
        // false, so the default argument leaves the engine as it was built.
        if (tweak) tweak(engine);
        return engine.sync_once(device.db(), device.clock());
    }

    // Seals a record as a device of the account would and stores it.
    template <class T>
    void put_record(const std::string& key, const T& record) {
        bl_sync::cloud::CloudTransport transport(server.url(), account);
        SyncEngine engine{.layout = Layout(""),
                          .transport = transport,
                          .dek = dek,
                          .device_id = "",
                          .device_name = "",
                          .pictures_dir = std::nullopt};
        // The key takes part twice, for sealing and as the place in the store. An object sealed
        // for one key does not open under another, so the two must agree.
        server.put_object(account.account, key, as_text(*engine.write(key, record)));
    }

    // Seals a text as the record at the key, whatever it holds.
    void put_sealed(const std::string& key, std::string_view text) {
        // Seals text that need not be a valid record, so a test can reach the faults that appear
        // after a successful decryption, such as broken JSON.
        auto sealed = dek.seal(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        server.put_object(account.account, key, as_text(*sealed));
    }

    // Answers "-" for a key that holds no object, so comparing with "-" asks whether the object
    // exists.
    std::string object(const std::string& key) const { return server.object(account.account, key).value_or("-"); }
    std::vector<std::string> keys(const std::string& prefix = "v1/") const {
        return server.keys(account.account, prefix);
    }
    std::size_t requests() const { return server.requests().size(); }
    // How often an object was fetched.
    std::size_t gets(const std::string& key) const {
        // The server records targets without its own address, so the address is cut from the full
        // URL before comparing.
        std::string target = bl_sync::cloud::CloudTransport(server.url(), account).object_url(key);
        target = target.substr(server.url().size());
        std::size_t n = 0;
        for (const auto& seen : server.requests()) n += seen.method == "GET" && seen.target == target;
        return n;
    }

    static std::string as_text(const bl_sync::transport::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
};

// The number is padded to 20 digits, enough for the largest uint64, so sorting keys as text also
// sorts them by number. Cursors depend on this.
std::string log_key(std::string_view device, std::uint64_t seq) { return Layout("").log_key(device, seq); }

// Folds success and failure into one string, so a single comparison covers both and a failing test
// prints the error.
std::string message(const Result<SyncReport>& result) { return result ? "ok" : result.error().message(); }

// Flips one byte of a stored object after its header, so it no longer opens.
void flip_byte(Cloud& cloud, const std::string& key) {
    // An object that does not exist reads as "-" and stops at the size check. The assertion
    // returns from this helper alone, not from the test that called it.
    std::string bytes = cloud.object(key);
    ASSERT_GT(bytes.size(), 40u);
    // The header takes 4 bytes and the nonce 24, so byte 36 lies behind both. The object still
    // looks like a sealed one and is refused only when it is decrypted.
    bytes[36] = static_cast<char>(bytes[36] ^ 0x01);
    cloud.server.put_object(cloud.account.account, key, std::move(bytes));
}

// A small picture stored in the device's folder; its hash.
std::string store_picture(Device& device, std::uint8_t shade) {
    // Two by two pixels at three bytes each. A different shade gives different content and so a
    // different hash, which is how a test gets two distinct pictures.
    std::vector<std::uint8_t> pixels(4 * 3, shade);
    auto png = support::image::Image::from_pixels({2, 2}, false, pixels).encode_png();
    auto picture = bl_notes::images::process(*png);
    EXPECT_TRUE(bl_notes::images::store(device.pictures(), *picture));
    return picture->hash;
}

std::string picture_ref(const std::string& hash) { return "![](blimg:" + hash + ")"; }

// Two devices of one account, each with its own database file and device id.
struct World {
    Cloud cloud;
    Device a, b;

    // A text with the device ids as "A" and "B" and snapshot stamps as "S", comparable across runs.
    std::string render(std::string text) const {
        // Replaces one occurrence at a time until none is left. The loop ends because the short
        // names do not contain a device id.
        for (const auto& [id, name] : {std::pair(a.id(), "A"), std::pair(b.id(), "B")})
            for (auto at = text.find(id); at != std::string::npos; at = text.find(id))
                text.replace(at, id.size(), name);
        // The device part of a stamp may already be "A" or "B" by now, so it is matched as
        // anything up to the dot. Two snapshots both turn into "S", which is why an expected key
        // list can hold that name twice.
        return std::regex_replace(text, std::regex(R"(snapshots/\d{13}-\d{6}-[^.]+\.bin)"), "snapshots/S.bin");
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (auto& key : cloud.keys()) out.push_back(render(key));
        // Sorted after renaming, because the order of the real device ids differs from run to run.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The steps may run passes on both devices and make checks of their own; the other members
// describe the end state. Settings are compared just for those listed, and an empty key list skips
// the comparison of the store.
struct Scenario {
    std::string name;
    std::function<Result<SyncReport>(World&)> steps;              // answers the last pass
    std::string outcome;                                          // "ok" or the error text of the last pass
    std::vector<std::string> a_bodies, b_bodies;                  // live bodies, sorted
    std::vector<std::pair<std::string, std::string>> b_settings;  // stored JSON text, "-" for none
    std::vector<std::string> keys;                                // every store key but the keyring, sorted
};

// Takes the short name for expected keys and a real device id where a test addresses the server.
std::string devices(std::string_view name) { return fmt::format("v1/devices/{}.bin", name); }

}  // namespace

TEST(SyncPass, Scenarios) {
    const Scenario scenarios[] = {
        {"the idle pass makes one request and writes nothing",
         [](World& w) {
             w.a.create("one");
             EXPECT_EQ(message(w.cloud.pass(w.a)), "ok");
             EXPECT_EQ(message(w.cloud.pass(w.b)), "ok");
             // B's own pass stored nothing, so its revision is still the store's.
             const auto before = w.cloud.requests();
             // Reads the whole set of sync settings before the idle pass, so a rewrite of any of
             // them would show, not just a changed revision.
             std::vector<std::string> settings;
             for (auto key : setting::all) settings.push_back(w.b.setting(key));
             auto idle = w.cloud.pass(w.b);
             EXPECT_EQ(w.cloud.requests() - before, 1u);
             for (std::size_t i = 0; i < setting::all.size(); ++i)
                 EXPECT_EQ(w.b.setting(setting::all[i]), settings[i]) << setting::all[i];
             // A failed pass is handed on to the outcome check instead of being dereferenced here.
             // A report equal to a default one means that nothing was pulled, pushed or compacted.
             if (idle) {
                 EXPECT_EQ(*idle, SyncReport{});
             }
             return idle;
         },
         "ok",
         {"one"},
         {"one"},
         {{"sync.seq", "-"}, {"sync.pictures_checked", "true"}, {"sync.pictures_retry", "false"}},
         {devices("A"), log_key("A", 1)}},

        {"a new device takes only the newest snapshot, then the logs after its cursors",
         [](World& w) {
             w.a.create("one");
             EXPECT_EQ(message(w.cloud.pass(w.a, compact_now)), "ok");
             // Remembers the older snapshot, so that the check below can show B skipped it. The
             // logs it covers stay in the store because they are still young.
             const auto first = w.cloud.keys("v1/snapshots/");
             w.a.create("two");
             EXPECT_EQ(message(w.cloud.pass(w.a, compact_now)), "ok");
             w.a.create("three");
             EXPECT_EQ(message(w.cloud.pass(w.a)), "ok");
             auto last = w.cloud.pass(w.b);
             EXPECT_EQ(first.size(), 1u);
             EXPECT_EQ(w.cloud.gets(first.at(0)), 0u);
             EXPECT_EQ(w.cloud.gets(log_key(w.a.id(), 1)), 0u);
             EXPECT_EQ(w.cloud.gets(log_key(w.a.id(), 2)), 0u);
             EXPECT_EQ(w.cloud.gets(log_key(w.a.id(), 3)), 1u);
             // The three pulled notes are two from the newest snapshot and one from log 3, the
             // single log that lies after the snapshot's cursor.
             if (last) {
                 EXPECT_EQ(
                     support::json::dump(last->to_json()),
                     R"({"pulled":3,"pushed":0,"conflicts":0,"compacted":false,"picturesPulled":0,"picturesPushed":0})");
             }
             return last;
         },
         "ok",
         {"one", "three", "two"},
         {"one", "three", "two"},
         {{"sync.snapshot", R"("v1/snapshots/S.bin")"},
          {"sync.cursors", R"({"A":"v1/log/A/00000000000000000003.bin"})"}},
         {devices("A"), log_key("A", 1), log_key("A", 2), log_key("A", 3), "v1/snapshots/S.bin", "v1/snapshots/S.bin"}},

        {"a snapshot with an older cursor than the local one leaves the local cursor",
         [](World& w) {
             w.a.create("x");
             EXPECT_EQ(message(w.cloud.pass(w.a)), "ok");
             w.a.create("y");
             EXPECT_EQ(message(w.cloud.pass(w.a)), "ok");
             EXPECT_EQ(message(w.cloud.pass(w.b)), "ok");
             // The stamp of nines sorts after any real one, so B takes this as the newest
             // snapshot. It puts A's cursor at 1, where B already stands at 2, and adds a cursor
             // for "c". The two sets have to be merged per device by taking the later key: A stays
             // at 2 and c becomes 4.
             w.cloud.put_record("v1/snapshots/9999999999999-000000-c.bin",
                                Snapshot{"c", {{w.a.id(), log_key(w.a.id(), 1)}, {"c", log_key("c", 4)}}, {}});
             auto last = w.cloud.pass(w.b);
             // A cursor moved back would take the second batch again, and the pass would end where it began.
             EXPECT_EQ(w.cloud.gets(log_key(w.a.id(), 2)), 1u);
             if (last) {
                 EXPECT_EQ(last->pulled, 0u);
             }
             return last;
         },
         "ok",
         {"x", "y"},
         {"x", "y"},
         {{"sync.snapshot", R"("v1/snapshots/S.bin")"},
          {"sync.cursors", R"({"A":"v1/log/A/00000000000000000002.bin","c":"v1/log/c/00000000000000000004.bin"})"}},
         {devices("A"), log_key("A", 1), log_key("A", 2), "v1/snapshots/S.bin"}},

        {"a reset then a pass: the own earlier batch is taken, and every row goes under the next number",
         [](World& w) {
             w.b.create("before");
             EXPECT_EQ(message(w.cloud.pass(w.b)), "ok");
             w.a.create("from a");
             EXPECT_EQ(message(w.cloud.pass(w.a)), "ok");
             EXPECT_EQ(message(w.cloud.pass(w.b)), "ok");
             {
                 // The block gives the connection up before the pass needs one.
                 auto c = w.b.conn();
                 EXPECT_TRUE(reset_local_state(c));
             }
             auto last = w.cloud.pass(w.b);
             // After the reset both rows wait again, including the one that came from A. B's own
             // log 1 is still in the store, so the push has to go on at number 2 and not write
             // over it.
             if (last) {
                 EXPECT_EQ(last->pushed, 2u);
             }
             EXPECT_EQ(w.b.dirty(), 0u);
             // A receives rows it already has. The expected bodies show that they are recognised
             // by version and leave no second copies.
             EXPECT_EQ(message(w.cloud.pass(w.a)), "ok");
             return last;
         },
         "ok",
         {"before", "from a"},
         {"before", "from a"},
         {{"sync.seq", "2"},
          {"sync.cursors", R"({"A":"v1/log/A/00000000000000000001.bin","B":"v1/log/B/00000000000000000002.bin"})"}},
         {devices("A"), devices("B"), log_key("A", 1), log_key("B", 1), log_key("B", 2)}},

        {"a taken own key that the listing does not show ends the pass",
         [](World& w) {
             w.b.create("waiting");
             // The content is irrelevant, since a push must not replace an object that exists.
             // Choosing the next number from a listing that hides this one gives 1 again, so
             // without an error the pass could try the same key without end.
             w.cloud.server.put_object(w.cloud.account.account, log_key(w.b.id(), 1), "taken");
             // Both listings of B's folder, the pull's and the push's, leave the object out.
             w.cloud.server.answer_once({"LIST", "v1/log/" + w.b.id() + "/"}, 200, R"({"objects":[]})");
             w.cloud.server.answer_once({"LIST", "v1/log/" + w.b.id() + "/"}, 200, R"({"objects":[]})");
             return w.cloud.pass(w.b);
         },
         "storage error: v1/log/B/00000000000000000001.bin exists but is not listed",
         {},
         {"waiting"},
         {{"sync.seq", "-"}, {"sync.revision", "-"}},
         {log_key("B", 1)}},

        {"a batch whose merge fails is left with its cursor while the rest of the pass goes on",
         [](World& w) {
             // A sound op followed by one whose stamp cannot be parsed. The batch is merged as a
             // whole or not at all, so "never half" must not appear in B's notes.
             NoteOp good{
                 "n-good",    "0000000000001-000000-x", std::nullopt, "", "never half", false, 1, 1, std::nullopt,
                 std::nullopt};
             NoteOp bad = good;
             bad.id = "n-bad";
             bad.hlc = "not a stamp";
             w.cloud.put_record(log_key(w.a.id(), 1), Batch{w.a.id(), 1, {good, bad}});
             // Pulling goes by the device records: the "zz" filler logs further down have no
             // record and are not opened. Without this one B would not read A's batch.
             w.cloud.put_record(Layout("").device_key(w.a.id()), DeviceInfo{w.a.id(), "a", 1, 1});
             w.b.create("mine");
             auto last = w.cloud.pass(w.b);
             // The cursor did not pass the batch and no revision was stored, so the second pass is
             // not cut short and meets the same error. B's own note was pushed all the same.
             EXPECT_EQ(message(w.cloud.pass(w.b)), message(last));
             return last;
         },
         "v1/log/A/00000000000000000001.bin: invalid HLC: \"not a stamp\"",
         {},
         {"mine"},
         {{"sync.cursors", R"({"B":"v1/log/B/00000000000000000001.bin"})"}, {"sync.revision", "-"}},
         {devices("A"), devices("B"), log_key("A", 1), log_key("B", 1)}},

        {"a device whose record failed to be stored writes it on its next pass",
         [](World& w) {
             w.a.create("late");
             // With its device record refused, A's pass fails and B finds nothing of A yet. The
             // next pass has to write the record even though the note may need no second upload:
             // the store ends with a single log.
             w.cloud.server.answer_once({"PUT", devices(w.a.id())}, 500);
             EXPECT_EQ(message(w.cloud.pass(w.a)), "network error: HTTP 500");
             EXPECT_EQ(message(w.cloud.pass(w.b)), "ok");
             EXPECT_EQ(w.b.bodies(), std::vector<std::string>{});
             EXPECT_EQ(message(w.cloud.pass(w.a)), "ok");
             return w.cloud.pass(w.b);
         },
         "ok",
         {"late"},
         {"late"},
         {},
         {devices("A"), log_key("A", 1)}},

        {"499 log objects: no compaction, and the next attempt waits",
         [](World& w) {
             // 498 fillers and B's first batch make 499 logs, one below the default minimum of
             // 500. The attempt is still recorded, so the second pass, which brings the count to
             // 500, waits for the interval and does not compact.
             for (int i = 1; i <= 498; ++i)
                 w.cloud.server.put_object(w.cloud.account.account, log_key("zz", i), "filler");
             w.b.create("one");
             EXPECT_EQ(message(w.cloud.pass(w.b)), "ok");
             EXPECT_NE(w.b.setting("sync.last_compaction"), "-");
             w.b.create("two");
             auto last = w.cloud.pass(w.b);
             if (last) {
                 EXPECT_FALSE(last->compacted);
             }
             return last;
         },
         "ok",
         {},
         {"one", "two"},
         {{"sync.snapshot", "-"}, {"sync.seq", "2"}},
         {}},

        {"500 logs 31 days on: old logs up to the cursors go, young logs and logs without a cursor stay",
         [](World& w) {
             const auto old = now_ms() - 31 * day_ms;
             // The server stamps uploads with this time, which lets logs look 31 days old at once.
             // The real time returns before "three" is pushed, so log 3 counts as young.
             w.cloud.server.set_time(old);
             for (int i = 1; i <= 497; ++i)
                 w.cloud.server.put_object(w.cloud.account.account, log_key("zz", i), "filler");
             // Attempts made by the first two passes would otherwise hold back the third, which is
             // the one that reaches 500 logs: 497 fillers and three of A's.
             const Tweak frequent = [](SyncEngine& e) { e.interval_ms = 0; };
             w.a.create("one");
             EXPECT_EQ(message(w.cloud.pass(w.a, frequent)), "ok");
             w.a.create("two");
             EXPECT_EQ(message(w.cloud.pass(w.a, frequent)), "ok");
             w.cloud.server.set_time(std::nullopt);
             w.a.create("three");
             auto compacting = w.cloud.pass(w.a, frequent);
             if (compacting) {
                 EXPECT_TRUE(compacting->compacted);
             }
             // The fillers are as old as A's deleted logs, but no cursor covers them, so the
             // snapshot does not contain what they hold and they must stay.
             EXPECT_EQ(w.cloud.keys("v1/log/zz/").size(), 497u);
             return w.cloud.pass(w.b);
         },
         "ok",
         {"one", "three", "two"},
         {"one", "three", "two"},
         {{"sync.snapshot", R"("v1/snapshots/S.bin")"}},
         {devices("A"), log_key("A", 3), "v1/snapshots/S.bin"}},

        {"a snapshot the service refuses as too large ends only the compaction",
         [](World& w) {
             // Three bodies of 600 bytes fit the limit one by one, but a snapshot holds them
             // together: over 1800 bytes against 1500.
             for (const char* text : {"first", "second", "third"}) {
                 w.a.create(std::string(600, text[0]));
                 EXPECT_EQ(message(w.cloud.pass(w.a)), "ok");
             }
             w.cloud.server.set_body_limit(1500);
             w.a.create("small");
             auto last = w.cloud.pass(w.a, compact_now);
             if (last) {
                 EXPECT_FALSE(last->compacted);
             }
             // A stored revision means the pass counts as complete although its compaction was
             // refused.
             EXPECT_NE(w.a.setting("sync.revision"), "-");
             w.cloud.server.set_body_limit(std::nullopt);
             return w.cloud.pass(w.b);
         },
         "ok",
         {std::string(600, 'f'), "small", std::string(600, 's'), std::string(600, 't')},
         {std::string(600, 'f'), "small", std::string(600, 's'), std::string(600, 't')},
         {},
         {devices("A"), log_key("A", 1), log_key("A", 2), log_key("A", 3), log_key("A", 4)}},
    };

    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A new service and two new devices for each scenario, so nothing an earlier one planted
        // can leak in.
        World w;
        auto last = s.steps(w);
        EXPECT_EQ(w.render(message(last)), s.outcome);
        EXPECT_EQ(w.a.bodies(), s.a_bodies);
        EXPECT_EQ(w.b.bodies(), s.b_bodies);
        for (const auto& [key, value] : s.b_settings) EXPECT_EQ(w.render(w.b.setting(key)), value) << key;
        if (!s.keys.empty()) {
            // The filler logs are left out of the comparison, since writing hundreds of keys into
            // the table would hide the ones that matter.
            std::vector<std::string> keys;
            for (auto& key : w.keys())
                if (key != "v1/keyring.json" && !key.starts_with("v1/log/zz/")) keys.push_back(key);
            // The expected keys are written in reading order, so a sorted copy is compared.
            auto expected = s.keys;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(keys, expected);
        }
    }
}

TEST(SyncPass, Pictures) {
    struct Case {
        std::string name;
        std::optional<int> upload_status;  // answered once to the picture's upload
        bool tombstone;
        std::string outcome;
        std::string retry;  // "sync.pictures_retry" on A afterwards
        bool reaches_b;
    };
    // A 500 stops the pass before the retry mark is written, so the setting stays unset. A 507 is
    // taken as a full store: the pass goes on, leaves the picture out and records "true" for the
    // next one.
    const Case cases[] = {
        {"a picture goes up and comes down", std::nullopt, false, "ok", "false", true},
        {"a tombstone's picture goes too", std::nullopt, true, "ok", "false", true},
        {"a server error ends the pass", 500, false, "network error: HTTP 500", "-", false},
        {"a full store skips the picture and tries again", 507, false, "ok", "true", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const std::string hash = store_picture(w.a, 7);
        const std::string note = w.a.create("see " + picture_ref(hash));
        // The deleted note's row still refers to the picture, so it has to be uploaded and fetched
        // like that of a live note.
        if (c.tombstone) w.a.remove(note);
        const std::string blob = Layout("").blob_key(hash);
        // The answer is used up by one upload, so the second pass meets a working store.
        if (c.upload_status) w.cloud.server.answer_once({"PUT", blob}, *c.upload_status);
        auto first = w.cloud.pass(w.a);
        EXPECT_EQ(message(first), c.outcome);
        EXPECT_EQ(w.a.setting("sync.pictures_retry"), c.retry);
        EXPECT_EQ(message(w.cloud.pass(w.b)), "ok");
        EXPECT_EQ(bl_notes::images::exists(w.b.pictures(), hash), c.reaches_b);
        // Whatever went wrong, the next passes mend it: the failed pass stored no revision and the skipped picture
        // is marked for another try, so neither pass is cut short.
        auto again = w.cloud.pass(w.a);
        ASSERT_TRUE(again) << message(again);
        // A picture that already arrived must not be sent again: 0 where the first pass stored it,
        // 1 where it was refused.
        EXPECT_EQ(again->pictures_pushed, c.reaches_b ? 0u : 1u);
        EXPECT_EQ(w.a.setting("sync.pictures_retry"), "false");
        ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
        EXPECT_TRUE(bl_notes::images::exists(w.b.pictures(), hash));
        EXPECT_EQ(w.b.rows().size(), 1u);
    }
}

TEST(SyncPass, ReceivedPicturesAreCheckedAndKeptWhileReferenced) {
    World w;
    const std::string hash = store_picture(w.a, 9);
    const std::string other = store_picture(w.a, 10);
    const std::string note = w.a.create(picture_ref(hash) + picture_ref(other));
    // From here on the pictures are referenced by a tombstone alone, which must be enough to
    // transfer them and to keep them from the clean-up.
    w.a.remove(note);
    const auto old = now_ms() - 31 * day_ms;
    w.cloud.server.set_time(old);
    ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
    // The store hands out something else under the first picture's name: sealed right, but not those bytes.
    std::vector<std::uint8_t> wrong(hash.begin(), hash.end());
    // The object opens without complaint, so the refusal has to come from comparing the content
    // with the hash in its name.
    w.cloud.server.put_object(w.cloud.account.account, Layout("").blob_key(hash),
                              Cloud::as_text(*w.cloud.dek.seal(Layout("").blob_key(hash), wrong)));
    auto pulled = w.cloud.pass(w.b, [](SyncEngine& e) { e.interval_ms = 0; });
    ASSERT_TRUE(pulled) << message(pulled);
    // Of the two pictures just the second passes the check, and the refused one leaves no file
    // behind.
    EXPECT_EQ(pulled->pictures_pulled, 1u);
    EXPECT_FALSE(bl_notes::images::exists(w.b.pictures(), hash));
    EXPECT_TRUE(bl_notes::images::exists(w.b.pictures(), other));
    // A refused picture is not the store failing: no retry is marked.
    EXPECT_EQ(w.b.setting("sync.pictures_retry"), "false");
    // The clean-up ran 31 days after the uploads, and the tombstone still references both.
    EXPECT_EQ(w.cloud.keys("v1/blobs/").size(), 2u);

    {
        auto c = w.a.conn();
        // Removes the tombstone itself, past the repository, so that no row refers to the pictures
        // any longer. The next clean-up may then delete both, which are old enough.
        ASSERT_TRUE(bl_core::exec(c, "DELETE FROM notes"));
    }
    ASSERT_EQ(message(w.cloud.pass(w.a, [](SyncEngine& e) { e.interval_ms = 0; })), "ok");
    EXPECT_EQ(w.cloud.keys("v1/blobs/").size(), 0u);
}

TEST(SyncPass, ManyNotesBehindABodyLimitAllArrive) {
    World w;
    {
        auto c = w.a.conn();
        // One transaction around the loop spares a commit for each of the 5000 notes.
        auto tx = *bl_core::Tx::begin(c);
        for (int i = 0; i < 5000; ++i) {
            std::string body = fmt::format("note {} ", i) + std::string(1500, 'x');
            ASSERT_TRUE(bl_notes::repo::create_note(c, w.a.clock(), "", body));
        }
        ASSERT_TRUE(tx.commit());
        ASSERT_TRUE(reset_local_state(c));
    }
    constexpr std::size_t limit = 1u << 20;
    w.cloud.server.set_body_limit(limit);
    auto pushed = w.cloud.pass(w.a);
    ASSERT_TRUE(pushed) << message(pushed);
    EXPECT_EQ(pushed->pushed, 5000u);
    EXPECT_EQ(w.a.dirty(), 0u);
    const auto logs = w.cloud.keys("v1/log/");
    // The bodies alone are about 7.5 million bytes, and a limit of 1 MiB fits them into no fewer
    // than eight objects.
    EXPECT_GE(logs.size(), 8u);
    // Measures the stored objects, since the limit applies to the sealed size and not to the notes
    // inside.
    for (const auto& key : logs) EXPECT_LE(w.cloud.object(key).size(), limit) << key;
    // The last number equals the count of logs, so splitting the rows into smaller batches leaves
    // no gaps in the numbering.
    EXPECT_EQ(w.a.setting("sync.seq"), std::to_string(logs.size()));

    auto pulled = w.cloud.pass(w.b);
    ASSERT_TRUE(pulled) << message(pulled);
    EXPECT_EQ(pulled->pulled, 5000u);
    EXPECT_EQ(w.b.bodies(), w.a.bodies());
}

TEST(SyncPass, ANoteTooLargeForTheServiceIsNamed) {
    World w;
    const std::string before = w.a.create("before");
    // At 2 MiB this note alone is over the limit of 1 MiB, so no smaller batch can carry it. The
    // error has to name the note, or the user could not tell which one blocks the sync.
    const std::string big = w.a.create(std::string(2u << 20, 'b'));
    w.a.create("after");
    w.cloud.server.set_body_limit(1u << 20);
    auto pass = w.cloud.pass(w.a);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message(),
              fmt::format("storage error: note {} is too large for the sync service: payload too large", big));
    // What went before it is stored; it and what follows still wait.
    EXPECT_EQ(w.a.dirty(), 2u);
    ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
    EXPECT_EQ(w.b.bodies(), std::vector<std::string>{"before"});
    EXPECT_EQ(w.b.body(before), "before");
}

// A pass whose helper thread the system refuses ends as a failed pass that says so; what waited is stored by the
// next pass, once threads are to be had again.
TEST(SyncPass, AHelperThreadTheSystemRefusesFailsThePass) {
    World w;
    w.a.create("waiting");
    // The guard lives as long as the lambda runs. Threads are available again before the checks
    // and the second pass.
    auto refused = [&] {
        support::testing::RefusedThreads no_threads;
        return w.cloud.pass(w.a);
    }();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, bl_sync::Error::Kind::Thread);
    // The ending is the system's text for EAGAIN, the code a refused thread creation gives.
    EXPECT_EQ(refused.error().message(),
              "the sync pass could not start a thread: the system refused a new thread: Resource temporarily "
              "unavailable");
    EXPECT_EQ(w.a.dirty(), 1u);
    ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
    EXPECT_EQ(w.a.dirty(), 0u);
}

TEST(SyncPass, AnObjectThatDoesNotOpenIsLeftWhileEverythingElseSyncs) {
    struct Case {
        std::string name;
        bool snapshot;
    };
    for (const Case& c : {Case{"a flipped byte in a batch of a third device", false},
                          Case{"a flipped byte in the newest snapshot", true}}) {
        SCOPED_TRACE(c.name);
        World w;
        Device third;
        third.create("from c");
        ASSERT_EQ(message(w.cloud.pass(third)), "ok");
        w.a.create("from a");
        // A's pass pulls the third device's note before it compacts, so the snapshot holds both
        // notes while the young logs remain beside it.
        ASSERT_EQ(message(w.cloud.pass(w.a, c.snapshot ? compact_now : Tweak{})), "ok");
        const std::string broken = c.snapshot ? w.cloud.keys("v1/snapshots/").at(0) : log_key(third.id(), 1);
        const std::string original = w.cloud.object(broken);
        flip_byte(w.cloud, broken);
        w.b.create("from b");

        auto pass = w.cloud.pass(w.b);
        ASSERT_FALSE(pass);
        EXPECT_EQ(pass.error().message(), broken + ": decryption failed (wrong key or tampered)");
        // Had a revision been stored, the next pass could stop after one request and would not
        // return to the broken object.
        EXPECT_EQ(w.b.setting("sync.revision"), "-");
        // Without the snapshot the logs still carry every note, so only the broken batch's note is missing.
        const std::vector<std::string> got = w.b.bodies();
        EXPECT_NE(std::find(got.begin(), got.end(), "from a"), got.end());
        // With the snapshot broken, the third device's note still comes by its log. With that log
        // broken there is no other way, so the note is absent.
        EXPECT_EQ(std::find(got.begin(), got.end(), "from c") != got.end(), c.snapshot);
        EXPECT_EQ(w.b.dirty(), 0u);
        EXPECT_NE(w.cloud.object(log_key(w.b.id(), 1)), "-");

        // Puts the original bytes back under the same key. Neither the cursor nor the snapshot
        // setting moved past it, so the next pass takes it.
        w.cloud.server.put_object(w.cloud.account.account, broken, original);
        ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
        EXPECT_EQ(w.b.bodies(), (std::vector<std::string>{"from a", "from b", "from c"}));
        if (c.snapshot) {
            EXPECT_EQ(w.b.setting("sync.snapshot"), '"' + broken + '"');
        }
    }
}

// A snapshot is applied while it is still read: a fault met after thousands of its ops went into the database leaves
// none of them, nor its cursors, and it is left for a later pass like a snapshot that does not open.
TEST(SyncPass, ASnapshotFoundWrongAfterManyOpsLeavesNoneOfThem) {
    std::string ops;
    for (int i = 0; i < 3000; ++i) {
        // The stamps count up from 1 in 13 digits, so the ops are valid and in version order, and
        // a fault can come from nothing but what the case adds.
        const bl_notes::sync::NoteOp op{fmt::format("s{}", i),
                                        fmt::format("{:013}-000000-c", i + 1),
                                        std::nullopt,
                                        "",
                                        fmt::format("snapshot note {}", i),
                                        false,
                                        1,
                                        1,
                                        std::nullopt,
                                        std::nullopt};
        ops += (i > 0 ? "," : "") + support::json::dump(bl_notes::sync::to_json(op));
    }
    // The cursors stand before the ops, so they have been read by the time the fault appears. A
    // pass that stored them early would skip logs it had not merged.
    const std::string head = R"({"createdBy":"c","cursors":{"c":"v1/log/c/00000000000000000009.bin"},"ops":[)";
    const std::string key = "v1/snapshots/9999999999999-000000-c.bin";
    struct Case {
        std::string name, text, error;
    };
    // Leaves out just the closing brace, so all 3000 ops parse before the text ends.
    const std::string cut = head + ops + "]";
    // The first error text comes from running the parser over the same string, so it follows the
    // parser's wording and position. In the second case an empty text means that the message
    // merely has to name the key.
    const Case cases[] = {
        {"the text breaks off after the last op", cut, "json error: " + key + ": " + support::json::parse(cut).error()},
        {"the last op cannot be merged",
         head + ops +
             R"(,{"id":"bad","hlc":"not a stamp","baseHlc":null,"title":"",)"
             R"("body":"","pinned":false,"createdAt":1,"updatedAt":1,)"
             R"("deletedAt":null,"conflictOf":null}]})",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.a.create("from a");
        ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
        w.cloud.put_sealed(key, c.text);
        auto pass = w.cloud.pass(w.b);
        ASSERT_FALSE(pass);
        if (c.error.empty()) {
            EXPECT_NE(pass.error().message().find(key), std::string::npos) << pass.error().message();
        } else {
            EXPECT_EQ(pass.error().message(), c.error);
        }
        EXPECT_EQ(w.b.bodies(), std::vector<std::string>{"from a"});
        EXPECT_EQ(w.b.setting("sync.snapshot"), "-");
        // The cursors may already hold A's, so the check is limited to the one the snapshot
        // brought.
        EXPECT_EQ(w.b.setting("sync.cursors").find("v1/log/c/"), std::string::npos) << w.b.setting("sync.cursors");

        w.cloud.put_sealed(key, head + ops + "]}");
        ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
        // The 3000 notes of the snapshot and the one from A.
        EXPECT_EQ(w.b.bodies().size(), 3001u);
        EXPECT_EQ(w.b.setting("sync.snapshot"), '"' + key + '"');
    }
}

TEST(SyncPass, ABatchListedButNotFoundStopsItsDeviceForThisPass) {
    World w;
    w.a.create("first");
    ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
    w.a.create("second");
    ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
    // Log 2 is there, but taking it would move A's cursor past log 1, which would then never be
    // fetched. So B stops at the gap and the pass still ends well, without a cursor for A.
    w.cloud.server.answer_once({"GET", log_key(w.a.id(), 1)}, 404, R"({"error":"not found"})");
    ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
    EXPECT_EQ(w.b.bodies(), std::vector<std::string>{});
    EXPECT_EQ(w.b.setting("sync.cursors"), "-");

    // Listed backwards, as a careless service might: the batches still go in key order.
    const std::string folder = "v1/log/" + w.a.id() + "/";
    // Taken in the listed order, log 2 would set the cursor first and log 1 would look already
    // merged. Two pulled notes show that the keys are sorted before use. The doubled braces are
    // fmt's escape for single ones.
    w.cloud.server.answer_once({"LIST", folder}, 200,
                               fmt::format(R"({{"objects":[{{"key":"{}","uploaded":1}},{{"key":"{}","uploaded":1}}]}})",
                                           log_key(w.a.id(), 2), log_key(w.a.id(), 1)));
    auto next = w.cloud.pass(w.b);
    ASSERT_TRUE(next) << message(next);
    EXPECT_EQ(next->pulled, 2u);
    EXPECT_EQ(w.b.bodies(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(w.render(w.b.setting("sync.cursors")), R"({"A":"v1/log/A/00000000000000000002.bin"})");
}

TEST(SyncPass, TwoInstallationsWithOneDeviceIdLoseNothing) {
    World w;
    w.a.create("shared");
    ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
    // The copy starts with the same device id, next number and cursors, so both installations will
    // want log 2 for different notes.
    Device copy(Device::CopyOf{w.a});
    ASSERT_EQ(copy.id(), w.a.id());
    w.a.create("only on the original");
    copy.create("only on the copy");

    // The original has pulled and is about to store batch 2 when the copy stores its own batch 2.
    w.cloud.server.hold_once({"PUT", log_key(w.a.id(), 2)});
    // An expected value needs some content before the thread assigns it; "not run" would show that
    // it never did.
    Result<SyncReport> original = std::unexpected(bl_sync::Error::invalid("not run"));
    std::thread racing([&] { original = w.cloud.pass(w.a); });
    // Without this wait the copy could finish first, and the original would see batch 2 in its
    // pull instead of colliding with it.
    w.cloud.server.wait_held();
    auto copied = w.cloud.pass(copy);
    w.cloud.server.release();
    // The join comes before any assertion, because ASSERT returns from the test and destroying a
    // joinable thread ends the program. It also makes reading the result from this thread well
    // defined.
    racing.join();
    ASSERT_TRUE(copied) << message(copied);
    ASSERT_TRUE(original) << message(original);
    EXPECT_EQ(w.a.setting("sync.seq"), "3");

    // The copy has not seen log 3 yet, where the original's note went.
    ASSERT_EQ(message(w.cloud.pass(copy)), "ok");
    ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
    const std::vector<std::string> all = {"only on the copy", "only on the original", "shared"};
    EXPECT_EQ(w.a.bodies(), all);
    EXPECT_EQ(copy.bodies(), all);
    EXPECT_EQ(w.b.bodies(), all);
}

TEST(SyncPass, AnOfflineEditSurvivesASnapshotThatSkipsItsBase) {
    World w;
    const std::string note = w.a.create("start");
    ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
    ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
    // B's edit builds on "start". A then edits twice and the snapshot keeps the latest version,
    // whose base is A's first edit, a version B has never seen. B must still see two diverging
    // edits and keep both texts.
    w.b.edit(note, "B's offline text");
    w.a.edit(note, "A's first edit");
    ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
    w.a.edit(note, "A's second edit");
    ASSERT_EQ(message(w.cloud.pass(w.a, compact_now)), "ok");
    ASSERT_EQ(w.cloud.keys("v1/snapshots/").size(), 1u);

    ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
    ASSERT_EQ(w.cloud.gets(log_key(w.a.id(), 2)), 0u) << "B met the snapshot, not the logs";
    // Brings B's text to A, since the check below expects both versions on both devices.
    ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
    for (const Device* d : {&w.a, &w.b}) {
        const auto bodies = d->bodies();
        EXPECT_NE(std::find(bodies.begin(), bodies.end(), "B's offline text"), bodies.end());
        EXPECT_NE(std::find(bodies.begin(), bodies.end(), "A's second edit"), bodies.end());
    }
    EXPECT_EQ(w.a.bodies(), w.b.bodies());
}

// A snapshot key that is already taken (a copied installation with this device id gave the same stamp) ends the
// compaction without deleting anything: the logs it would have replaced stay, and the object under that key stays
// the other one's.
TEST(SyncPass, ACompactionWhoseSnapshotKeyIsTakenDeletesNothing) {
    struct Case {
        bool taken;
        bool compacted;
        std::size_t logs_left;
    };
    // The logs are 31 days old. With the key free both are deleted once the snapshot is stored;
    // with the key taken both must stay, as no snapshot of this device holds their notes.
    const Case cases[] = {{true, false, 2}, {false, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taken ? "key taken" : "key free");
        World w;
        w.cloud.server.set_time(now_ms() - 31 * day_ms);
        w.a.create("one");
        ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
        w.a.create("two");
        ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
        w.cloud.server.set_time(std::nullopt);
        // A stamp from ahead fixes the next one this clock gives; a twin clock that saw the same tells it.
        const auto ahead = *bl_core::hlc::Hlc::parse(fmt::format("{:013}-{:06}-zz", now_ms() + day_ms, 5));
        bl_core::hlc::Clock twin(w.a.id());
        // The observed stamp is a day ahead of the wall clock, so the next stamp follows from it
        // and not from the current time. Both clocks have the same device id and saw the same
        // stamp, so they give the same one next. No note may be created on A between here and the
        // compaction, or its clock would move on.
        twin.observe(ahead);
        w.a.clock().observe(ahead);
        const std::string key = Layout("").snapshot_key(twin.now().text());
        if (c.taken) w.cloud.put_record(key, Snapshot{w.a.id(), {}, {}});
        // Reads "-" when nothing was planted, and is compared only in the taken case.
        const std::string planted = w.cloud.object(key);

        auto compacting = w.cloud.pass(w.a, compact_now);
        ASSERT_EQ(message(compacting), "ok");
        EXPECT_EQ(compacting->compacted, c.compacted);
        EXPECT_EQ(w.cloud.keys("v1/log/").size(), c.logs_left);
        EXPECT_EQ(w.cloud.keys("v1/snapshots/"), std::vector<std::string>{key});
        if (c.taken) {
            EXPECT_EQ(w.cloud.object(key), planted);
        }
        // Holds in both cases: either A has taken in the planted snapshot during its pull, or it
        // has just stored its own under that key.
        EXPECT_EQ(w.a.setting("sync.snapshot"), "\"" + key + "\"");
        EXPECT_EQ(w.a.bodies(), (std::vector<std::string>{"one", "two"}));
    }
}

// A push of three batches stopped at the second: what the pass counts as stored is exactly the first batch, so
// the next pass stores the rest and nothing is lost, nor marked as pushed without being stored.
TEST(SyncPass, APushStoppedAtTheSecondBatchKeepsTheFirstAndLosesNothing) {
    struct Case {
        std::string name;
        std::function<void(World&)> fault;
        std::string outcome;
    };
    // 2500 notes go out in batches of 1000, 1000 and 500, so a stop at the second leaves 1500 rows
    // waiting.
    const Case cases[] = {
        {"its upload is refused",
         [](World& w) {
             w.cloud.server.answer_once({"PUT", log_key(w.a.id(), 2)}, 500);
         },
         "network error: HTTP 500"},
        // Stored, but the marks of its rows fail half way: none of them may stay cleared.
        {"it is stored and recording it fails",
         [](World& w) {
             auto c = w.a.conn();
             // The trigger aborts the update that clears the mark of "note 1500", in the middle of
             // the second batch. Marks cleared before it have to be rolled back with it. The text
             // given to RAISE comes back as the database error.
             ASSERT_TRUE(bl_core::exec(c,
                                       "CREATE TRIGGER refuse BEFORE UPDATE OF dirty ON notes "
                                       "WHEN old.body = 'note 1500' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
         },
         "database error: disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        {
            auto conn = w.a.conn();
            auto tx = *bl_core::Tx::begin(conn);
            for (int i = 0; i < 2500; ++i)
                ASSERT_TRUE(bl_notes::repo::create_note(conn, w.a.clock(), "", fmt::format("note {}", i)));
            ASSERT_TRUE(tx.commit());
        }
        c.fault(w);
        EXPECT_EQ(message(w.cloud.pass(w.a)), c.outcome);
        // In the second case log 2 is already in the store, but number and cursor still say 1. The
        // next pass then finds its own batch 2 in the listing, as it does after a reset.
        EXPECT_EQ(w.a.setting("sync.seq"), "1");
        EXPECT_EQ(w.render(w.a.setting("sync.cursors")), R"({"A":"v1/log/A/00000000000000000001.bin"})");
        EXPECT_EQ(w.a.dirty(), 1500u);

        {
            auto conn = w.a.conn();
            // The first case creates no trigger, hence IF EXISTS.
            ASSERT_TRUE(bl_core::exec(conn, "DROP TRIGGER IF EXISTS refuse"));
        }
        ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
        EXPECT_EQ(w.a.dirty(), 0u);
        ASSERT_EQ(message(w.cloud.pass(w.b)), "ok");
        // Exactly 2500 shows that a batch stored but not recorded leads to neither a lost note nor
        // a second copy.
        EXPECT_EQ(w.b.bodies().size(), 2500u);
        EXPECT_EQ(w.b.bodies(), w.a.bodies());
    }
}

namespace {

// Every database file opened while it lives counts the times it is flushed to the disk.
class CountedSyncs {
public:
    // Starts from a copy of the default VFS, so apart from opening files the real functions are
    // used unchanged. The members are initialised in declaration order, which lets the copy read
    // through the pointer set just before it.
    CountedSyncs() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
        vfs_.zName = "counted-syncs";
        // SQLite allocates this many bytes for each file. They have to hold the wrapper and, right
        // behind it, the real VFS's own file object.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        // The 1 makes this the default VFS, so databases opened without naming one are counted.
        EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
    }
    ~CountedSyncs() {
        // Makes the real VFS the default again. Databases opened through the wrapper must be
        // closed by then, since their files point into this object.
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    // SQLite holds the address of the member VFS, and that in turn holds the address of this
    // object, so a copy would refer to the wrong counter.
    CountedSyncs(const CountedSyncs&) = delete;
    CountedSyncs& operator=(const CountedSyncs&) = delete;

    int count() const { return syncs_.load(); }

private:
    sqlite3_vfs* real_;
    sqlite3_vfs vfs_;
    // Atomic, because a pass uses helper threads and flushes may come from more than one.
    std::atomic<int> syncs_{0};

    struct File {
        // Has to be the first member: SQLite passes a pointer to it, which is cast back to the
        // whole struct.
        sqlite3_file base;
        sqlite3_file* real;
        CountedSyncs* owner;
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
        auto* self = static_cast<CountedSyncs*>(vfs->pAppData);
        auto* file = reinterpret_cast<File*>(f);
        // Points to the space directly after the wrapper, reserved through szOsFile.
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        file->owner = self;
        // Passes the real VFS and not this one, because its open function expects its own
        // application data there.
        const int rc = self->real_->xOpen(self->real_, name, file->real, flags, out_flags);
        // SQLite calls xClose after an open exactly when the methods are set, even if the open
        // failed. Handing on a null keeps it from closing a file the real VFS never set up.
        file->base.pMethods = file->real->pMethods != nullptr ? &methods : nullptr;
        return rc;
    }

    // Version 3 of the table includes the shared memory calls that write-ahead logging needs and
    // the fetch calls, so the wrapped VFS must offer those too. Each entry unwraps the file and
    // calls the real one; xSync alone does more.
    static constexpr sqlite3_io_methods methods = {
        3,
        [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
        [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), p, n, at); },
        [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
            return real(f)->pMethods->xWrite(real(f), p, n, at);
        },
        [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
        [](sqlite3_file* f, int flags) {
            // Counted before the real call, so a flush that fails counts as well.
            ++reinterpret_cast<File*>(f)->owner->syncs_;
            return real(f)->pMethods->xSync(real(f), flags);
        },
        [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
        [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
            return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
        },
        [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
        [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
            return real(f)->pMethods->xFetch(real(f), at, n, out);
        },
        [](sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); },
    };
};

// A device that waits for the disk at each commit, as the program's own database does, and never checkpoints on
// its own, so every flush counted is a commit's.
void waits_for_the_disk(Device& device) {
    // Undoes the synchronous OFF that Device sets when it opens, under which commits would not
    // flush and there would be nothing to count.
    auto c = device.conn();
    ASSERT_TRUE(bl_core::exec(c, "PRAGMA synchronous = FULL"));
    ASSERT_TRUE(bl_core::exec(c, "PRAGMA wal_autocheckpoint = 0"));
}

std::string synchronous(Device& device) {
    auto c = device.conn();
    auto stmt = bl_core::Stmt::prepare(c, "PRAGMA synchronous");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->text(0);
}

}  // namespace

// Pushing and pulling many batches waits for the disk as often as one batch does: only the last commit of a run
// of batches waits, and it takes the ones before it to the disk too. The connection waits at each commit again
// afterwards.
TEST(SyncPass, ARunOfBatchesWaitsForTheDiskOnce) {
    // Declared before the worlds, so that their databases open through the counting VFS and are
    // closed before it is unregistered.
    CountedSyncs syncs;
    std::map<int, std::pair<int, int>> waits;  // notes → the flushes of their push and of their pull
    // 1000 notes are one batch and 5000 are five, so a flush per batch would make the two counts
    // differ.
    for (const int notes : {1000, 5000}) {
        World w;
        waits_for_the_disk(w.a);
        waits_for_the_disk(w.b);
        {
            auto conn = w.a.conn();
            auto tx = *bl_core::Tx::begin(conn);
            for (int i = 0; i < notes; ++i)
                ASSERT_TRUE(bl_notes::repo::create_note(conn, w.a.clock(), "", fmt::format("note {}", i)));
            ASSERT_TRUE(tx.commit());
        }
        // Taken after the notes are written, so their commit is not part of the push.
        int before = syncs.count();
        ASSERT_EQ(message(w.cloud.pass(w.a)), "ok");
        waits[notes].first = syncs.count() - before;
        before = syncs.count();
        auto pulled = w.cloud.pass(w.b);
        ASSERT_EQ(message(pulled), "ok");
        EXPECT_EQ(pulled->pulled, static_cast<std::uint64_t>(notes));
        waits[notes].second = syncs.count() - before;
        EXPECT_EQ(w.a.dirty(), 0u);
        EXPECT_EQ(w.b.bodies(), w.a.bodies());
        // "2" is FULL. A pass that lowers the setting for its run of batches has to restore it, or
        // later commits could be lost in a power failure.
        EXPECT_EQ(synchronous(w.a), "2");
        EXPECT_EQ(synchronous(w.b), "2");
    }
    // Compares the push and pull counts together. The absolute number is left open, since it
    // depends on how many other commits a pass makes.
    EXPECT_EQ(waits[5000], waits[1000]);
}
