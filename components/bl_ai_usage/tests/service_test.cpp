/*
 * Exercises the usage service: when it asks Claude, what it hands to the tray and the pages, which
 * window the ring shows, and how its settings are stored and read back. The fixture gives it a
 * temporary home with a Claude login and a Codex log, a real database, a local usage server and a
 * clock that the tests set by hand. Most tests call refresh() directly and compare snapshots and
 * request counts. The last two start the service's thread and wait for pages to arrive.
 */
#include "bl_ai_usage/service.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>

#include <fmt/format.h>

#include "bl_core/settings.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"
#include "usage_server.hpp"

using namespace bl_ai_usage;
using namespace std::chrono_literals;

namespace {

// What the service handed to the tray and to the pages, in order.
class Recorder {
public:
    // Both callbacks hold a pointer to this recorder, so it must outlive the service that calls
    // them.
    ServiceOutlets outlets() {
        return {[this](const UsageSnapshot& s) { add(tray_, s); }, [this](const UsageSnapshot& s) { add(pages_, s); }};
    }
    std::size_t tray() {
        std::lock_guard lock(mutex_);
        return tray_.size();
    }
    std::size_t pages() {
        std::lock_guard lock(mutex_);
        return pages_.size();
    }
    // Returns a copy, since the list may grow once the lock is released. At least one page must
    // have arrived, as back() on an empty vector is undefined.
    UsageSnapshot last_page() {
        std::lock_guard lock(mutex_);
        return pages_.back();
    }
    // Waits for at least n pages, so extra ones arriving in between do no harm. After 30 seconds
    // it gives up and returns false, which turns a stuck thread into a failed test and not a hang.
    bool wait_pages(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return pages_.size() >= n; });
    }

private:
    // Can run on the service's thread while a test reads the counts, hence the lock. The notice
    // goes out after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    void add(std::vector<UsageSnapshot>& list, const UsageSnapshot& s) {
        {
            std::lock_guard lock(mutex_);
            list.push_back(s);
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UsageSnapshot> tray_, pages_;
};

// The providers of a snapshot with what the test looks at: "claude[rate_limited] codex(plan)=40".
std::string summary(const UsageSnapshot& s) {
    std::string out;
    for (const auto& p : s.providers) {
        out += p.provider;
        if (p.error) out += "[" + *p.error + "]";
        if (p.plan) out += "(" + *p.plan + ")";
        for (const auto& w : p.windows)
            if (w.used_percent) out += fmt::format("={}", *w.used_percent);
        out += " ";
    }
    return out;
}

class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        env_.set("CLAUDE_CONFIG_DIR", std::nullopt);
        // With CODEX_HOME unset, Codex is looked up under the temporary HOME, where codex() writes
        // its log.
        env_.set("CODEX_HOME", std::nullopt);
        fixtures::write(home_ / ".claude/.credentials.json",
                        R"({"claudeAiOauth":{"accessToken":"t","subscriptionType":"max"}})");
        codex("plus");
    }

    // Codex's log: a five-hour window at 40 % and a weekly one at 10 %, under the given plan.
    void codex(std::string_view plan) {
        fixtures::write(home_ / ".codex/sessions/s.jsonl",
                        fmt::format(R"({{"timestamp":"2025-06-12T10:00:00Z","rate_limits":{{"plan_type":"{}",)"
                                    R"("primary":{{"window_minutes":300,"used_percent":40}},)"
                                    R"("secondary":{{"window_minutes":10080,"used_percent":10}}}}}})"
                                    "\n",
                                    plan));
    }

    // The service starts no thread of its own until start() is called, so the period matters only
    // to the tests that do so. The connection is a local that ends with this function: the service
    // may use it while being built but must not keep it.
    std::unique_ptr<AiUsageService> make(std::chrono::milliseconds period = 1h) {
        auto conn = db_->conn();
        ServiceOptions options{
            server_.reader(),
            [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_.load())); }, period};
        return std::make_unique<AiUsageService>(*conn, recorder_.outlets(), std::move(options));
    }

    // "(none)" means that the key has no row, which differs from a stored "null".
    std::string stored(const char* key) {
        auto conn = db_->conn();
        return bl_core::settings::get_raw(*conn, key).value().value_or("(none)");
    }

    // Members are built in this order and destroyed in reverse. The database file lies in home_,
    // so the folder must exist before the database opens and outlast it; the environment is put
    // back last.
    fixtures::ScopedEnv env_;
    support::TempDir home_;
    std::unique_ptr<bl_core::Db> db_ = *bl_core::Db::open(home_ / "brimlatch.db", {});
    fixtures::UsageServer server_;
    Recorder recorder_;
    // Atomic because the service's thread may read the clock while the test moves it.
    std::atomic<std::int64_t> now_{0};  // the monotonic clock, in seconds
};

}  // namespace

TEST_F(ServiceTest, ClaudeIsAskedEveryFiveMinutesOrEveryMinuteOnRequest) {
    auto service = make();
    struct Step {
        std::int64_t at;
        bool forced;
        bool asked;
    };
    // Both limits include their end, counted from the last request that was sent. 299 s is too
    // early and 300 s is enough; a forced refresh at 330 comes only 30 s after the one at 300,
    // while 360 makes it a full minute. The unforced wait then runs from 360, so 659 is too early
    // and 660 asks.
    const Step steps[] = {
        {0, false, true},  {299, false, false}, {300, false, true}, {330, true, false},
        {360, true, true}, {659, false, false}, {660, false, true},
    };
    for (const auto& s : steps) {
        now_ = s.at;
        int before = server_.requests();
        service->refresh(s.forced);
        EXPECT_EQ(server_.requests() - before, s.asked ? 1 : 0) << "at " << s.at;
        // A refresh that does not ask keeps the last Claude reading.
        EXPECT_EQ(summary(service->snapshot()), "claude(Max)=30 codex(plus)=40=10 ") << "at " << s.at;
    }
}

TEST_F(ServiceTest, RateLimitedAnswersBackOffUpToHalfAnHour) {
    auto service = make();
    // Four refusals in a row, then a success that ends the back-off.
    server_.answer({429, 429, 429, 429, 200});
    struct Step {
        std::int64_t at;
        bool asked;
        const char* claude;
    };
    // The wait doubles from 600 to 1200 s and then stops at 1800, where doubling would give 2400.
    // The requests therefore fall at 0, 600, 1800, 3600 and 5400. Had the success at 5400 not
    // cleared the back-off, even its shortest wait would have held until 6000, past the last step.
    const Step steps[] = {
        {0, true, "claude[rate_limited](Max) "},
        {599, false, "claude[rate_limited](Max) "},  // 600 s
        {600, true, "claude[rate_limited](Max) "},
        {1799, false, "claude[rate_limited](Max) "},  // 1200 s
        {1800, true, "claude[rate_limited](Max) "},
        {3599, false, "claude[rate_limited](Max) "},  // 1800 s
        {3600, true, "claude[rate_limited](Max) "},
        {5399, false, "claude[rate_limited](Max) "},  // still 1800 s
        {5400, true, "claude(Max)=30 "},
        {5700, true, "claude(Max)=30 "},  // cleared: the plain five minutes again
    };
    for (const auto& s : steps) {
        now_ = s.at;
        // A new plan name in each step shows that the log was read again and not carried over.
        std::string plan = fmt::format("p{}", s.at);
        codex(plan);
        int before = server_.requests();
        // Each refresh is forced, yet the steps just before a limit send nothing: a back-off
        // outranks a request by the user.
        service->refresh(true);
        EXPECT_EQ(server_.requests() - before, s.asked ? 1 : 0) << "at " << s.at;
        // Codex is read in every refresh, back-off or not.
        EXPECT_EQ(summary(service->snapshot()), std::string(s.claude) + "codex(" + plan + ")=40=10 ") << "at " << s.at;
    }
}

TEST(Pick, Table) {
    auto provider = [](std::string id, std::vector<UsageWindow> windows) {
        return ProviderUsage{id, id, std::nullopt, std::move(windows), "local", std::nullopt, std::nullopt};
    };
    auto window = [](std::string id, std::optional<double> percent) {
        return UsageWindow{id, id, percent, std::nullopt, std::nullopt};
    };
    // Claude's weekly 70 is the highest number here, but the automatic choice looks only at
    // five-hour windows, so Codex's 55 wins.
    const std::vector<ProviderUsage> usual = {
        provider("claude", {window("five_hour", 30), window("weekly", 70), window("extra_off", std::nullopt)}),
        provider("codex", {window("five_hour", 55), window("weekly", 5)}),
    };
    struct Case {
        const char* name;
        std::vector<ProviderUsage> providers;
        std::optional<RingChoice> chosen;
        std::string expect;
    };
    // A choice holds only if its window exists and has a percentage; otherwise the automatic rule
    // applies. Zero is a real reading and beats -5, while a missing percentage takes no part. If
    // no five-hour window has one, nothing is picked, even with a weekly window at 90.
    const Case cases[] = {
        {"automatic: the highest five-hour window", usual, std::nullopt, "codex/five_hour=55"},
        {"a chosen window with a percentage", usual, RingChoice{"claude", "weekly"}, "claude/weekly=70"},
        {"a chosen window without one falls back", usual, RingChoice{"claude", "extra_off"}, "codex/five_hour=55"},
        {"a chosen provider that is gone falls back", usual, RingChoice{"antigravity", "quota_hit"},
         "codex/five_hour=55"},
        {"equal highest: the later provider",
         {provider("claude", {window("five_hour", 40)}), provider("codex", {window("five_hour", 40)})},
         std::nullopt,
         "codex/five_hour=40"},
        {"negative and zero",
         {provider("a", {window("five_hour", -5)}), provider("b", {window("five_hour", 0)})},
         std::nullopt,
         "b/five_hour=0"},
        {"no five-hour window with a percentage",
         {provider("claude", {window("weekly", 90), window("five_hour", std::nullopt)})},
         std::nullopt,
         "none"},
        {"nothing at all", {}, RingChoice{"codex", "five_hour"}, "none"},
    };
    for (const auto& c : cases) {
        auto p = pick(c.providers, c.chosen);
        // Prints what is shown, which after a fallback is not what was chosen.
        EXPECT_EQ(p ? fmt::format("{}/{}={}", p->shows.provider, p->shows.window, p->percent) : "none", c.expect)
            << c.name;
    }
}

TEST_F(ServiceTest, SettingsReadAtTheStart) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> stored;
        std::string expect;
    };
    // Values are stored as raw JSON text. The ring may be an object or a pair in an array, but a
    // repeated member makes it invalid and it reads as null. The tray stays on unless the value is
    // the boolean false, so the text "no" changes nothing. For the keychain only true is kept:
    // false and 1 both read as null.
    const Case cases[] = {
        {{}, R"("ring":null,"trayEnabled":true,"claudeKeychain":null)"},
        {{{"ai.tray", "false"},
          {"ai.ring", R"({"provider":"codex","window":"weekly"})"},
          {"ai.claudeKeychain", "true"}},
         R"("ring":{"provider":"codex","window":"weekly"},"trayEnabled":false,"claudeKeychain":true)"},
        {{{"ai.ring", R"(["claude","five_hour"])"}, {"ai.claudeKeychain", "false"}},
         R"("ring":{"provider":"claude","window":"five_hour"},"trayEnabled":true,"claudeKeychain":null)"},
        {{{"ai.ring", R"({"provider":"codex","window":"weekly","window":"monthly"})"}, {"ai.tray", R"("no")"}},
         R"("ring":null,"trayEnabled":true,"claudeKeychain":null)"},
        {{{"ai.ring", "null"}, {"ai.claudeKeychain", "1"}}, R"("ring":null,"trayEnabled":true,"claudeKeychain":null)"},
    };
    for (const auto& c : cases) {
        {
            auto conn = db_->conn();
            // The cases share one database, so rows from the case before have to go first.
            for (const char* key : {"ai.tray", "ai.ring", "ai.claudeKeychain"})
                ASSERT_EQ(sqlite3_exec(conn->raw(), fmt::format("DELETE FROM settings WHERE key = '{}'", key).c_str(),
                                       nullptr, nullptr, nullptr),
                          SQLITE_OK);
            for (const auto& [key, value] : c.stored) ASSERT_TRUE(bl_core::settings::set_raw(*conn, key, value));
        }
        // No refresh is run, so the values can only come from the service's construction.
        auto json = support::json::dump(make()->snapshot().to_json());
        // The three settings close the JSON object, so only its end is compared.
        EXPECT_TRUE(json.ends_with(c.expect + "}")) << json;
    }
}

TEST_F(ServiceTest, ChoosingTheRingChangesItAtOnce) {
    auto service = make();
    service->refresh(false);
    int requests = server_.requests();
    auto pages = recorder_.pages(), tray = recorder_.tray();

    // Codex's weekly window stands at 10, which becomes the headline without a new refresh.
    ASSERT_TRUE(service->set_ring(*db_, RingChoice{"codex", "weekly"}));
    auto s = service->snapshot();
    EXPECT_EQ(s.headline, 10);
    EXPECT_EQ(s.ring_shows, (RingChoice{"codex", "weekly"}));
    EXPECT_EQ(s.ring, (RingChoice{"codex", "weekly"}));
    EXPECT_EQ(stored("ai.ring"), R"({"provider":"codex","window":"weekly"})");
    EXPECT_EQ(recorder_.pages(), pages + 1);
    EXPECT_EQ(recorder_.tray(), tray + 1);
    // The page must receive the same state that snapshot() returns, not one from before the
    // change.
    EXPECT_EQ(support::json::dump(recorder_.last_page().to_json()), support::json::dump(s.to_json()));

    // A choice without a percentage keeps the choice while the ring shows the automatic window.
    ASSERT_TRUE(service->set_ring(*db_, RingChoice{"claude", "weekly"}));
    s = service->snapshot();
    EXPECT_EQ(s.headline, 40);
    EXPECT_EQ(s.ring_shows, (RingChoice{"codex", "five_hour"}));
    EXPECT_EQ(s.ring, (RingChoice{"claude", "weekly"}));

    ASSERT_TRUE(service->set_ring(*db_, std::nullopt));
    // Clearing the choice writes a JSON null; the row is not deleted.
    EXPECT_EQ(stored("ai.ring"), "null");
    EXPECT_EQ(service->snapshot().ring, std::nullopt);
    // Three changes of the ring sent no request: the readings already held are enough.
    EXPECT_EQ(server_.requests(), requests);
}

TEST_F(ServiceTest, TrayOnAndOffReachesTrayAndPages) {
    auto service = make();
    // No refresh has run yet, and the change is still passed on once to each side.
    ASSERT_TRUE(service->set_tray_enabled(*db_, false));
    EXPECT_EQ(stored("ai.tray"), "false");
    ASSERT_EQ(recorder_.tray(), 1u);
    ASSERT_EQ(recorder_.pages(), 1u);
    EXPECT_FALSE(recorder_.last_page().tray_enabled);
    // Relabelling concerns the tray alone, so the page count stays at 1.
    service->relabel();
    EXPECT_EQ(recorder_.tray(), 2u);
    EXPECT_EQ(recorder_.pages(), 1u);
}

TEST_F(ServiceTest, KeychainOffDropsClaudeAtOnceAndSendsNothing) {
    auto service = make();
    ASSERT_TRUE(service->set_claude_keychain(*db_, true));
    EXPECT_EQ(stored("ai.claudeKeychain"), "true");
    service->refresh(false);
    EXPECT_EQ(service->snapshot().claude_keychain, true);
    // Counted after the refresh, so that any later difference comes from switching the option off.
    auto pages = recorder_.pages(), tray = recorder_.tray();

    ASSERT_TRUE(service->set_claude_keychain(*db_, false));
    auto s = service->snapshot();
    EXPECT_EQ(summary(s), "codex(plus)=40=10 ");
    // Right after the switch the snapshot says false, not null; the refresh below turns it back to
    // null, the same value an unset option has.
    EXPECT_EQ(s.claude_keychain, false);
    EXPECT_EQ(recorder_.pages(), pages);
    EXPECT_EQ(recorder_.tray(), tray);

    // The next refresh does not ask Claude yet, so its entry stays away; the option reads as off again.
    now_ = 60;
    service->refresh(false);
    s = service->snapshot();
    EXPECT_EQ(summary(s), "codex(plus)=40=10 ");
    EXPECT_EQ(s.claude_keychain, std::nullopt);
}

TEST_F(ServiceTest, FailingStoreChangesNothing) {
    auto service = make();
    // Fills the snapshot first, so that a setter changing it despite the failure would show up.
    service->refresh(false);
    {
        auto conn = db_->conn();
        // Without the table, each setter fails when it tries to write.
        ASSERT_EQ(sqlite3_exec(conn->raw(), "DROP TABLE settings", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const auto before = support::json::dump(service->snapshot().to_json());
    const auto pages = recorder_.pages(), tray = recorder_.tray();
    // All three setters run while the array is built, before any result is looked at. The
    // comparison further down therefore covers their combined effect.
    const bl_core::Result<void> results[] = {
        service->set_tray_enabled(*db_, false),
        service->set_ring(*db_, RingChoice{"codex", "weekly"}),
        service->set_claude_keychain(*db_, false),
    };
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("database error: ")) << r.error().message();
    }
    // A setter has to store first and change its state after that; otherwise the snapshot would
    // show a setting that is lost at the next start.
    EXPECT_EQ(support::json::dump(service->snapshot().to_json()), before);
    EXPECT_EQ(recorder_.pages(), pages);
    EXPECT_EQ(recorder_.tray(), tray);
}

TEST_F(ServiceTest, ThreadRefreshesAndIsWokenForAForcedRefresh) {
    // The default period of an hour keeps the thread from refreshing on its own during the test,
    // so each further page comes from a wake-up.
    auto service = make();
    service->start();
    ASSERT_TRUE(recorder_.wait_pages(1));
    EXPECT_EQ(server_.requests(), 1);  // the first refresh always asks

    // The clock moves before the wake-up, so the woken thread already sees the new time.
    now_ = 60;
    service->refresh_soon();
    ASSERT_TRUE(recorder_.wait_pages(2));
    EXPECT_EQ(server_.requests(), 2);  // woken, so forced: a minute is enough

    // Switching the option off wakes the thread too; 30 s after the last request Claude stays out.
    now_ = 90;
    ASSERT_TRUE(service->set_claude_keychain(*db_, false));
    // The setter itself sends nothing when switched off, so this third page comes from the refresh
    // it woke.
    ASSERT_TRUE(recorder_.wait_pages(3));
    EXPECT_EQ(server_.requests(), 2);
    EXPECT_EQ(summary(recorder_.last_page()), "codex(plus)=40=10 ");

    service->stop();
    // After stop() a wake-up must have no effect, so the count stays at 3.
    service->refresh_soon();
    EXPECT_EQ(recorder_.pages(), 3u);
}

TEST_F(ServiceTest, RefreshesOnTheirOwnAreNotForced) {
    // The period is real time, while the waits for Claude follow the test's clock. The thread can
    // therefore refresh many times while that clock stands still.
    auto service = make(1ms);
    service->start();
    ASSERT_TRUE(recorder_.wait_pages(1));
    // Forced, these would ask again a minute after the first request; unforced they wait five.
    now_ = 100;
    ASSERT_TRUE(recorder_.wait_pages(4));
    service->stop();
    // 100 s is past the forced minute but short of the unforced 300 s, so the first request must
    // remain the only one.
    EXPECT_EQ(server_.requests(), 1);
}
