/*
 * Keeps the notes in step with the cloud from one background thread. The thread first cleans up an
 * older setup and looks at the secret store, then loops: it waits for a deadline or a trigger,
 * runs a pass, and turns the outcome into events, a status and the next deadline. Each pass loads
 * its setup afresh from the settings database and the keyring, so a changed setup takes effect
 * without a restart. The status is shared with other threads, changed under a mutex and sent out
 * as a copy. A generation counter, odd while the setup is being changed, stops a pass from working
 * on for a setup that is gone.
 */
#include "brimlatch_lib/services/sync.hpp"

#include <cstdlib>
#include <system_error>

#include "bl_core/clock.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_sync/state.hpp"
#include "brimlatch_lib/events.hpp"
#include "brimlatch_lib/services/secrets.hpp"
#include "framework/app.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace brimlatch_lib::services::sync {

namespace {

namespace log = support::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "brimlatch_lib::sync";
constexpr auto kFirstPass = 3s;
constexpr auto kSoon = 2s;
constexpr auto kShownGap = 10s;
constexpr auto kFirstBackoff = 5s;
constexpr auto kMaxBackoff = 300s;
constexpr auto kAfterHardFailure = 300s;
constexpr std::size_t kHostnameLimit = 4096;

// The copy is taken under the status lock but sent after the lock is released, so whoever handles
// the event can ask for the status.
void update(framework::App& app, SyncService& service, const std::function<void(SyncStatus&)>& apply) {
    const SyncStatus copy = service.change(apply);
    app.emit_all(std::string(events::kSyncStatus), copy.to_json());
}

// "sync.cloud", read strictly: both keys, each once.
bl_core::Result<std::optional<CloudConfig>> read_cloud(bl_core::Conn& conn) {
    // The result has two layers: an error means the row could not be read, while an empty value
    // inside a good result means sync was never set up.
    auto raw = bl_core::settings::get_raw(conn, kCloudKey);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<CloudConfig>();
    auto parsed = support::json::parse_unique(**raw);
    if (!parsed) return std::unexpected(bl_core::Error::json(parsed.error()));
    if (!parsed->is_object()) return std::unexpected(bl_core::Error::json("sync.cloud is not an object"));
    CloudConfig config;
    // Each key is paired with a pointer to the field it fills, so both go through the same checks.
    // Config is returned only when both have passed.
    for (auto [key, out] : {std::pair{"account", &config.account}, std::pair{"endpoint", &config.endpoint}}) {
        auto value = support::json::field(*parsed, key);
        if (!value) return std::unexpected(bl_core::Error::json(value.error()));
        auto text = support::json::read_string(**value);
        if (!text) return std::unexpected(bl_core::Error::json(text.error()));
        *out = std::move(*text);
    }
    return std::optional(std::move(config));
}

// A notice that cannot be read counts as no notice; it is only a hint in the status and must not
// turn into a sync error.
std::optional<std::string> stored_notice(bl_core::Db& db) {
    auto conn = db.conn();
    if (!conn) return std::nullopt;
    auto notice = bl_core::settings::get<std::string>(*conn, kNoticeKey);
    return notice ? *notice : std::nullopt;
}

bl_core::Result<void> delete_setting(bl_core::Conn& conn, std::string_view key) {
    auto stmt = bl_core::Stmt::prepare(conn, "DELETE FROM settings WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key);
    return stmt->run();
}

// The name other devices see in this one's record.
std::string device_name() {
    // A hostname file that holds only blanks trims to nothing and falls through to the
    // environment, and the fixed name comes last.
    if (auto text = support::fs::read_file("/etc/hostname", kHostnameLimit)) {
        std::string trimmed(support::text::trim(*text));
        if (!trimmed.empty()) return trimmed;
    }
    if (const char* name = std::getenv("COMPUTERNAME")) return name;
    if (const char* name = std::getenv("HOSTNAME")) return name;
    return "device";
}

// What the thread does with a pass's outcome: the log, the notes events, the status.
void settle(framework::App& app, SyncService& service, const RunOutcome& outcome) {
    using Kind = RunOutcome::Kind;
    // A skipped outcome matches neither branch, so it leaves the log and the status as they are.
    if (outcome.kind == Kind::Synced) {
        const auto& r = outcome.report;
        // Passes that moved nothing are not logged; with one a minute while a window is visible,
        // they would fill the log.
        if (r.pulled || r.pushed || r.conflicts || r.compacted || r.pictures_pulled || r.pictures_pushed)
            log::info(kTarget, "sync ok", {{"report", r.debug()}});
        if (r.pulled) app.emit_all(std::string(events::kNotesChanged), nullptr);
        if (r.pictures_pulled) app.emit_all(std::string(events::kNotesPictures), nullptr);
        const std::int64_t at = bl_core::now_ms();
        update(app, service, [&](SyncStatus& s) {
            s.state = "idle";
            s.last_sync_at = at;
            s.last_error.reset();
            s.last_report = r;
        });
    } else if (outcome.kind == Kind::Failed) {
        log::warn(kTarget, "sync failed", {{"transient", outcome.transient}, {"error", outcome.message}});
        // The time and report of the last good pass stay in place, so the status can show a
        // failure together with when sync last worked.
        update(app, service, [&](SyncStatus& s) {
            s.state = outcome.transient ? "offline" : "error";
            s.last_error = outcome.message;
        });
    }
}

}  // namespace

Json SyncStatus::to_json() const {
    Json j = Json::object();
    j["state"] = state;
    j["lastSyncAt"] = support::json::or_null(last_sync_at);
    j["lastError"] = support::json::or_null(last_error);
    j["lastReport"] = last_report ? last_report->to_json() : Json(nullptr);
    j["account"] = support::json::or_null(account);
    j["notice"] = support::json::or_null(notice);
    return j;
}

// The thread's body holds a reference to this service, so the thread has to end before the members
// go.
SyncService::~SyncService() { stop(); }

void SyncService::trigger(Trigger trigger) {
    // Without a running sync thread the wake-up is of no use to anyone.
    (void)thread_.send(trigger);
}

SyncStatus SyncService::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

// The callback runs with the status lock held, so it must be short and must not call back into
// status() or change(). The copy returned is the state exactly as this change left it.
SyncStatus SyncService::change(const std::function<void(SyncStatus&)>& apply) {
    std::lock_guard lock(status_mutex_);
    apply(status_);
    return status_;
}

support::Outcome<void> SyncService::start(support::ServiceThread<Trigger>::Body body) {
    return thread_.start("bl-sync", std::move(body));
}

void SyncService::stop() {
    // A pass under way ends at its request under way, which fails as a transport failure.
    thread_.stop();
}

// Works out the next status from the result of load() and touches nothing else. A failed load
// replaces only the state and the error, so the account shown before stays.
SyncStatus refreshed(SyncStatus status, const support::Outcome<SyncSetup>& setup,
                     const std::optional<std::string>& notice) {
    if (!setup) {
        status.state = "error";
        status.last_error = setup.error();
        return status;
    }
    switch (setup->kind) {
        case SyncSetup::Kind::Off:
            status.state = "disabled";
            status.account.reset();
            status.notice = notice;
            status.last_error.reset();
            break;
        case SyncSetup::Kind::Locked:
            status.state = "locked";
            status.account = setup->config.account;
            status.notice.reset();
            break;
        case SyncSetup::Kind::Ready:
            // Only the states that a usable setup disproves give way to idle. After a failed pass,
            // "offline" or "error" stays with its message until a pass succeeds, since a readable
            // setup says nothing about the network.
            if (status.state == "locked" || status.state == "disabled" || status.state == "keyring")
                status.state = "idle";
            status.account = setup->config.account;
            status.notice.reset();
            break;
    }
    return status;
}

// The clock, the wait, the pass and its settling all come in through the Loop, so the timing rules
// here depend on no real clock or thread.
void run_loop(const Loop& loop) {
    Loop::Instant deadline = loop.now() + kFirstPass;
    std::optional<Loop::Instant> last_start;
    std::chrono::seconds backoff = kFirstBackoff;
    for (;;) {
        auto got = loop.next(deadline);
        if (std::holds_alternative<support::Closed>(got)) return;
        if (auto* trigger = std::get_if<Trigger>(&got)) {
            const auto now = loop.now();
            Loop::Instant candidate = now;
            // Soon lets a burst of edits gather for two seconds. WindowShown keeps ten seconds
            // between pass starts: with the last start at 100 s, a window shown at 104 s asks for
            // 110 s, and one shown at 115 s asks for 115 s.
            switch (*trigger) {
                case Trigger::Soon: candidate = now + kSoon; break;
                case Trigger::WindowShown:
                    if (last_start) candidate = std::max(now, *last_start + kShownGap);
                    break;
                case Trigger::Now: break;
            }
            // A trigger never postpones a pass.
            deadline = std::min(deadline, candidate);
            // Now goes straight on to the pass. The other triggers only move the deadline and wait
            // again; if it has already come, that wait ends by timeout.
            if (*trigger != Trigger::Now) continue;
        } else if (loop.now() < deadline) {
            // Woken early by the clock; the deadline is what counts.
            continue;
        }
        last_start = loop.now();
        const RunOutcome outcome = loop.pass();
        loop.settle(outcome);
        // The time is read again after the pass, so a long pass does not use up the wait that
        // follows it.
        const auto now = loop.now();
        switch (outcome.kind) {
            // A skipped pass says nothing about the connection, so the backoff keeps its value.
            case RunOutcome::Kind::Skipped: deadline = now + loop.period(); break;
            case RunOutcome::Kind::Synced:
                deadline = now + loop.period();
                backoff = kFirstBackoff;
                break;
            case RunOutcome::Kind::Failed:
                // Transient failures in a row wait 5, 10, 20, 40, 80, 160 and then 300 seconds. A
                // hard failure waits the full 300 seconds at once, as a quick retry would hardly
                // help.
                deadline = now + (outcome.transient ? backoff : std::chrono::seconds(kAfterHardFailure));
                // Hard failures double the backoff too: a transient failure right after a single
                // hard one waits 10 seconds, not 5. Only a synced pass sets it back.
                backoff = std::min(backoff * 2, std::chrono::seconds(kMaxBackoff));
                break;
        }
    }
}

// Gathers all that a pass needs. Without a cloud row the setup is returned as it was built, before
// the keyring is touched.
support::Outcome<SyncSetup> load(bl_core::Db& db) {
    SyncSetup setup;
    {
        // The block ends the use of the connection before the keyring is read, since those reads
        // can wait a long time at an unlock prompt.
        auto conn = db.conn();
        if (!conn) return std::unexpected(conn.error().message());
        auto cloud = read_cloud(*conn);
        if (!cloud) return std::unexpected(cloud.error().message());
        if (!*cloud) return setup;
        setup.config = std::move(**cloud);
    }
    auto token = secrets::get(secrets::kToken);
    if (!token) return std::unexpected(token.error());
    // A missing sync code is an error the user must act on, while a missing key below is the
    // ordinary locked state.
    if (!*token) return std::unexpected(std::string("sync code missing from the OS keyring; turn sync on again"));
    // The account is copied, not moved, because refreshed() and the transport's setup still read
    // it from the config.
    setup.account = {setup.config.account, std::move(**token)};
    auto dek = secrets::get(secrets::kDek);
    if (!dek) return std::unexpected(dek.error());
    if (!*dek) {
        setup.kind = SyncSetup::Kind::Locked;
        return setup;
    }
    auto key = bl_sync::crypto::Dek::from_base64(**dek);
    if (!key) return std::unexpected(key.error().message());
    setup.dek = std::move(*key);
    setup.kind = SyncSetup::Kind::Ready;
    return setup;
}

// The setup is loaded before the status is changed: the load may wait for the keyring, and inside
// the callback it would hold the status lock all that time.
void refresh_status(framework::App& app, SyncService& service) {
    auto setup = load(service.local.db);
    std::optional<std::string> notice;
    if (setup && setup->kind == SyncSetup::Kind::Off) notice = stored_notice(service.local.db);
    update(app, service, [&](SyncStatus& s) { s = refreshed(std::move(s), setup, notice); });
}

RunOutcome run_once(framework::App& app, SyncService& service) {
    // A change of the setup under way resets the local state; a pass now would work for the old account.
    const std::uint64_t generation = service.generation();
    // The number read here is compared again during the pass. If it was 4 and a change takes it
    // through 5 to 6, the pass is out of date even though 6 is even again.
    if (generation % 2 == 1) return {};
    const Local& local = service.local;
    auto setup = load(local.db);
    // A setup that cannot be loaded counts as a hard failure, so the loop waits 300 seconds before
    // it tries again.
    if (!setup) return {RunOutcome::Kind::Failed, {}, false, setup.error()};
    if (setup->kind != SyncSetup::Kind::Ready) {
        refresh_status(app, service);
        return {};
    }
    bl_sync::cloud::CloudTransport transport(setup->config.endpoint, setup->account);
    update(app, service, [](SyncStatus& s) { s.state = "syncing"; });
    bl_sync::engine::SyncEngine engine{
        .layout = bl_sync::engine::Layout(""),
        .transport = transport,
        .dek = *setup->dek,
        .device_id = local.device_id,
        .device_name = device_name(),
        .pictures_dir = local.picture_dir,
        .still_current = [&service, generation] { return service.generation() == generation; },
    };
    auto report = engine.sync_once(local.db, local.clock);
    if (report) return {RunOutcome::Kind::Synced, *report, false, {}};
    using Kind = bl_sync::Error::Kind;
    // A pass overtaken by a change of setup is no failure; reporting one would show an error for a
    // setup that no longer applies.
    if (report.error().kind == Kind::Superseded) {
        log::info(kTarget, "sync pass stopped: the setup changed");
        return {};
    }
    // These kinds can pass by themselves, so they show as "offline" and are retried with the
    // growing backoff. Every other kind shows as "error".
    const bool transient = report.error().kind == Kind::Network || report.error().kind == Kind::Storage ||
                           report.error().kind == Kind::Thread;
    return {RunOutcome::Kind::Failed, {}, transient, report.error().message()};
}

// One visible window is enough for the short period. A window whose visibility cannot be read
// counts as hidden.
std::chrono::seconds period(framework::App& app) {
    for (auto* window : app.windows()) {
        auto visible = window->is_visible();
        if (visible && *visible) return 60s;
    }
    return 300s;
}

void retire_own_bucket(bl_core::Db& db) {
    {
        auto conn = db.conn();
        if (!conn) return;
        auto raw = bl_core::settings::get_raw(*conn, kOldConfigKey);
        // Without a readable old row there is nothing to retire. Once the row has been deleted,
        // later starts return here, so the notice is not written again.
        if (!raw || !*raw || !support::json::parse(**raw)) return;
        (void)delete_setting(*conn, kOldConfigKey);
        (void)bl_sync::engine::reset_local_state(*conn);
        (void)bl_core::settings::set<std::string>(*conn, kNoticeKey, std::string(kBucketRemoved));
    }
    (void)secrets::remove(secrets::kOldBucketSecret);
    (void)secrets::remove(secrets::kDek);
    log::info(kTarget, "removed the old own-bucket sync setup; sync now uses Brimlatch Cloud");
}

// The first look at the secret store, on the sync thread: with the keyring locked, its reads wait for the user at
// the unlock prompt, and the window and the tray must not wait with them. The status says so meanwhile.
void open_store(framework::App& app, SyncService& service) {
    // This comes first because it may store the notice that the status at the end of this function
    // shows.
    retire_own_bucket(service.local.db);
    // With sync off nothing reads the store, which then need not even start.
    const bool set_up = [&] {
        // A failure to read the setup counts as not set up here; refresh_status() below reads it
        // again and reports the error.
        auto conn = service.local.db.conn();
        if (!conn) return false;
        auto cloud = read_cloud(*conn);
        return cloud && *cloud;
    }();
    // The question is asked without unlocking, so it raises no prompt, and the "keyring" status is
    // out before the read below that may.
    if (auto locked = set_up ? secrets::locked(secrets::kToken) : false; locked && *locked)
        update(app, service, [](SyncStatus& s) { s.state = "keyring"; });
    refresh_status(app, service);
}

void start(framework::App& app, SyncService& service) {
    // A trigger before this point is dropped: nothing is due before the first pass, which the loop runs anyway.
    auto started = service.start([&app, &service](support::Channel<Trigger>& triggers) {
        open_store(app, service);
        // The Loop is filled by position: clock, wait, pass, period, settle. Everything here runs
        // on the sync thread, so the app and the service must outlive it.
        run_loop({
            [] { return Clock::now(); },
            [&triggers](Loop::Instant deadline) { return triggers.recv_until(deadline); },
            [&app, &service] { return run_once(app, service); },
            [&app] { return period(app); },
            [&app, &service](const RunOutcome& outcome) { settle(app, service, outcome); },
        });
    });
    // Without a thread no pass will ever report anything, so the status has to carry the failure
    // itself.
    if (!started) {
        log::error(kTarget, "could not start the sync thread", {{"error", started.error()}});
        update(app, service, [&](SyncStatus& s) {
            s.state = "error";
            s.last_error = "sync could not start: " + started.error();
        });
    }
}

}  // namespace brimlatch_lib::services::sync
