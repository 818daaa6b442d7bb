// The sync service: when the sync thread runs its passes (on a clock of the test's own, so nothing sleeps), how a
// configuration load sets the status, and the start-up step against a real database and secret store.
#include "brimlatch_lib/services/sync.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "brimlatch_lib/services/secrets.hpp"
#include "command_harness.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/eventually.hpp"
#include "support/testing/keyring.hpp"

namespace {

using namespace brimlatch_lib::services::sync;
using namespace std::chrono_literals;
using Instant = Loop::Instant;
using Kind = RunOutcome::Kind;
namespace secrets = brimlatch_lib::services::secrets;

// The thread's loop on simulated time: triggers arrive at their times, each pass takes `pass_ms`, and the run
// ends once no trigger is left and the next deadline lies past `until_ms`. The result is the start of every pass
// in milliseconds after the thread began.
struct Timing {
    std::string name;
    std::vector<std::pair<int, Trigger>> triggers;  // at ms, in order
    std::vector<RunOutcome> outcomes;               // one per pass; Synced once they run out
    // The run closes when the next deadline lies past this time; a pass due exactly at it still
    // runs.
    std::int64_t until_ms = 0;
    std::vector<std::int64_t> expect;
    // At zero a pass takes no time. A longer one lets a trigger arrive while it runs.
    int pass_ms = 0;
    std::chrono::seconds period = 300s;
};

// A pass result for the tables; `transient` matters together with Failed, where it chooses the
// back-off over the long wait.
RunOutcome outcome(Kind kind, bool transient = false, std::string message = {}) {
    RunOutcome made;
    made.kind = kind;
    made.transient = transient;
    made.message = std::move(message);
    return made;
}

// Drives the real run_loop with functions of the test's own: the clock, the wait, the pass, the
// period and a listener for outcomes that ignores them. The loop returns once the wait reports
// Closed.
std::vector<std::int64_t> simulate(const Timing& c) {
    const Instant origin{};
    Instant now = origin;
    // Both lists are used up during the run, so they are copied and the case stays as it was.
    std::deque<std::pair<int, Trigger>> pending(c.triggers.begin(), c.triggers.end());
    std::deque<RunOutcome> outcomes(c.outcomes.begin(), c.outcomes.end());
    std::vector<std::int64_t> starts;
    auto ms = [&](Instant t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count(); };
    run_loop({
        [&] { return now; },
        [&](Instant deadline) -> std::variant<Trigger, support::TimedOut, support::Closed> {
            // A trigger due exactly at the deadline is delivered ahead of the time-out, and each
            // wait hands over one trigger at most.
            if (!pending.empty() && origin + std::chrono::milliseconds(pending.front().first) <= deadline) {
                // A trigger sent during a pass waits in the queue: time never goes back.
                now = std::max(now, origin + std::chrono::milliseconds(pending.front().first));
                // Copied before pop_front(), which destroys the element that front() refers to.
                Trigger t = pending.front().second;
                pending.pop_front();
                return t;
            }
            if (ms(deadline) > c.until_ms) return support::Closed{};
            // After a long pass the deadline may already lie behind, and then the clock stays
            // where it is.
            now = std::max(now, deadline);
            return support::TimedOut{};
        },
        [&] {
            // The start is recorded before the clock moves on by the length of the pass.
            starts.push_back(ms(now));
            now += std::chrono::milliseconds(c.pass_ms);
            if (outcomes.empty()) return outcome(Kind::Synced);
            RunOutcome next = outcomes.front();
            outcomes.pop_front();
            return next;
        },
        [&] { return c.period; },
        [](const RunOutcome&) {},
    });
    return starts;
}

// The thread's schedule: the first pass comes 3 s after the start, a trigger can only bring a pass
// forward, and each outcome decides how long the next wait is.
TEST(SyncLoop, PassesFollowTriggersPeriodsAndBackOff) {
    const RunOutcome transient = outcome(Kind::Failed, true, "network error: down");
    const RunOutcome hard = outcome(Kind::Failed, false, "storage rejected the credentials: 401");
    const RunOutcome skipped = outcome(Kind::Skipped);
    using T = Trigger;
    // Edits: the one at 10'000 sets the pass for 12'000, the two after it would mean 12'500 and
    // 13'900 and change nothing, and the next pass follows 300 s later at 312'000. Back-off: 5 s
    // doubles with each failure, 160 is followed by 300 instead of 320, and a success returns it
    // to 5. A hard failure at 3'000 waits until 303'000, and as it doubled the back-off too, the
    // transient one there waits 10 s, until 313'000.
    const Timing cases[] = {
        {"with sync off the thread still wakes every period",
         {},
         {skipped, skipped, skipped},
         700'000,
         {3'000, 303'000, 603'000}},
        {"the period is 60 s while a window is visible", {}, {}, 130'000, {3'000, 63'000, 123'000}, 0, 60s},
        {"edits within 2 s give one pass 2 s after the first",
         {{10'000, T::Soon}, {10'500, T::Soon}, {11'900, T::Soon}},
         {},
         320'000,
         {3'000, 12'000, 312'000}},
        {"shown before the first pass starts it at once", {{1'000, T::WindowShown}}, {}, 302'000, {1'000, 301'000}},
        {"shown within 10 s of a pass waits for 10 s after its start; again changes nothing",
         {{5'000, T::WindowShown}, {8'000, T::WindowShown}},
         {},
         20'000,
         {3'000, 13'000}},
        {"shown later than 10 s after a pass starts one at once",
         {{40'000, T::WindowShown}},
         {},
         50'000,
         {3'000, 40'000}},
        {"a trigger never postpones a pass", {{2'500, T::Soon}}, {}, 10'000, {3'000}},
        {"now during a pass starts the next right after it", {{3'500, T::Now}}, {}, 10'000, {3'000, 4'000}, 1'000},
        {"transient failures back off 5, 10, 20, 40, 80 s; a success resets it",
         {},
         {transient, transient, transient, transient, transient, outcome(Kind::Synced), transient},
         470'000,
         {3'000, 8'000, 18'000, 38'000, 78'000, 158'000, 458'000, 463'000}},
        {"a hard failure waits 300 s and still doubles the back-off",
         {},
         {hard, transient},
         320'000,
         {3'000, 303'000, 313'000}},
        {"the back-off doubles up to 300 s",
         {},
         std::vector<RunOutcome>(9, transient),
         1'600'000,
         {3'000, 8'000, 18'000, 38'000, 78'000, 158'000, 318'000, 618'000, 918'000, 1'218'000, 1'518'000}},
        {"a skipped pass leaves the back-off as it was",
         {},
         {transient, skipped, transient},
         320'000,
         {3'000, 8'000, 308'000, 318'000}},
    };
    for (const auto& c : cases) EXPECT_EQ(simulate(c), c.expect) << c.name;
}

// The time of the last sync is the same in every status made here, so comparing whole statuses
// also shows that a refresh leaves it alone.
SyncStatus status_of(std::string state, std::optional<std::string> account = {}, std::optional<std::string> error = {},
                     std::optional<std::string> notice = {}) {
    SyncStatus s;
    s.state = std::move(state);
    s.account = std::move(account);
    s.last_error = std::move(error);
    s.notice = std::move(notice);
    s.last_sync_at = 1234;
    return s;
}

TEST(SyncStatusRefresh, FollowsTheLoadedSetup) {
    // The account is filled in for every kind, Off included, so the case that expects it cleared
    // shows that Off does not take it from the setup.
    auto setup = [](SyncSetup::Kind kind) {
        SyncSetup s;
        s.kind = kind;
        s.config.account = "acct";
        return support::Outcome<SyncSetup>(s);
    };
    const support::Outcome<SyncSetup> failure = std::unexpected(std::string("could not read OS keyring: locked"));
    struct Case {
        std::string name;
        SyncStatus before;
        support::Outcome<SyncSetup> setup;
        // Handed to refreshed() beside the setup. It replaces the notice of the status before: in
        // the locked case "bucket_removed" goes away because none is given.
        std::optional<std::string> notice;
        SyncStatus expect;
    };
    // Ready only lifts the states that say there is no usable setup, locked and disabled. Offline
    // with its error stays, since loading the setup says nothing about whether the service can be
    // reached.
    const Case cases[] = {
        {"a failed load is an error and keeps the rest",
         status_of("idle", "acct", {}, {}),
         failure,
         {},
         status_of("error", "acct", "could not read OS keyring: locked")},
        {"off clears the account and the error and shows the notice", status_of("error", "acct", "boom"),
         setup(SyncSetup::Kind::Off), "bucket_removed", status_of("disabled", {}, {}, "bucket_removed")},
        {"locked names the account and keeps the error",
         status_of("disabled", {}, "old", "bucket_removed"),
         setup(SyncSetup::Kind::Locked),
         {},
         status_of("locked", "acct", "old")},
        {"ready leaves locked for idle",
         status_of("locked", "acct"),
         setup(SyncSetup::Kind::Ready),
         {},
         status_of("idle", "acct")},
        {"ready leaves disabled for idle",
         status_of("disabled", {}, {}, "bucket_removed"),
         setup(SyncSetup::Kind::Ready),
         {},
         status_of("idle", "acct")},
        {"ready keeps any other state",
         status_of("offline", "acct", "network error: x"),
         setup(SyncSetup::Kind::Ready),
         {},
         status_of("offline", "acct", "network error: x")},
    };
    for (const auto& c : cases) EXPECT_EQ(refreshed(c.before, c.setup, c.notice), c.expect) << c.name;
}

// Compared as text, so a changed order fails too. Values that are absent are written as null and
// not left out.
TEST(SyncStatusJson, KeepsItsKeysInOrder) {
    SyncStatus s = status_of("idle", "acct");
    // The fields in order: pulled, pushed, conflicts, compacted, pictures pulled, pictures pushed.
    s.last_report = bl_sync::engine::SyncReport{1, 2, 0, false, 0, 3};
    EXPECT_EQ(s.to_json().dump(),
              R"({"state":"idle","lastSyncAt":1234,"lastError":null,"lastReport":{"pulled":1,"pushed":2,"conflicts":0,)"
              R"("compacted":false,"picturesPulled":0,"picturesPushed":3},"account":"acct","notice":null})");
}

TEST(SyncStart, DropsTheOlderOwnBucketSetup) {
    support::TempDir dir;
    auto app = brimlatch_lib::harness::bare_app(dir.path());
    support::testing::KeyringDaemon daemon(dir / "home");
    static const bl_notes::NotesModule notes;
    static const bl_clipboard::ClipboardModule clipboard;
    const bl_core::Module* const modules[] = {&notes, &clipboard};
    auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
    ASSERT_TRUE(db) << db.error().message();
    auto state = brimlatch_lib::harness::app_state(*app, std::move(*db), dir.path(), "device-a");
    app->manage(state);
    {
        auto conn = state->db->conn();
        ASSERT_TRUE(conn);
        // What an older setup left behind: its configuration, a sync counter, a note already
        // pushed, and below two secrets.
        ASSERT_TRUE(bl_core::settings::set_raw(*conn, kOldConfigKey, R"({"bucket":"old","region":"x"})"));
        ASSERT_TRUE(bl_core::settings::set_raw(*conn, "sync.seq", "7"));
        ASSERT_TRUE(bl_notes::repo::create_note(*conn, state->clock, "", "kept note"));
        // A new note starts out dirty. With the mark cleared here, finding it set later can only
        // be the work of the clean-up.
        ASSERT_TRUE(bl_core::Stmt::prepare(*conn, "UPDATE notes SET dirty = 0")->run());
    }
    support::testing::KeyringDaemon::store(std::string(secrets::kServiceName), "sync-s3-secret", "s3");
    support::testing::KeyringDaemon::store(std::string(secrets::kServiceName), "sync-dek", "ZGVr");

    start(*app, state->sync);
    // The clean-up and the first status come from the sync thread.
    ASSERT_TRUE(support::testing::eventually([&] { return state->sync.status().notice.has_value(); }));
    // A copy taken once the notice is there, so the checks below look at one and the same status.
    const SyncStatus after = state->sync.status();
    EXPECT_EQ(after.state, "disabled");
    EXPECT_EQ(after.notice, "bucket_removed");
    auto conn = state->db->conn();
    ASSERT_TRUE(conn);
    // value() throws when the read itself fails, so an error cannot pass for a key that was
    // removed.
    EXPECT_EQ(bl_core::settings::get_raw(*conn, kOldConfigKey).value(), std::nullopt);
    EXPECT_EQ(bl_core::settings::get_raw(*conn, "sync.seq").value(), std::nullopt);
    // The notice is also written to the settings, as JSON text with its quotes, and not only held
    // in the status.
    EXPECT_EQ(bl_core::settings::get_raw(*conn, kNoticeKey).value(), R"("bucket_removed")");
    auto dirty = bl_core::Stmt::prepare(*conn, "SELECT COUNT(*) FROM notes WHERE dirty = 1");
    ASSERT_TRUE(dirty && dirty->step().value_or(false));
    EXPECT_EQ(dirty->int64(0), 1) << "every note is pushed again by the next setup";
    EXPECT_EQ(support::testing::KeyringDaemon::lookup(std::string(secrets::kServiceName), "sync-s3-secret"),
              std::nullopt);
    // The data key goes together with the old storage secret, so the next setup starts without
    // either.
    EXPECT_EQ(support::testing::KeyringDaemon::lookup(std::string(secrets::kServiceName), "sync-dek"), std::nullopt);
    // Ends the thread before the state, the application and the folder it works with are
    // destroyed.
    state->sync.stop();
}

}  // namespace
