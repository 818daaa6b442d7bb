#pragma once
// The application side of note sync: the status the pages show, the wake-up of the sync thread, and that thread
// ("bl-sync"), which alone runs passes. Before each pass the configuration is loaded afresh from the settings and
// the secret store, so a change made by a sync command takes effect at the next pass without telling the thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "bl_core/db.hpp"
#include "bl_core/hlc.hpp"
#include "bl_sync/cloud.hpp"
#include "bl_sync/crypto.hpp"
#include "bl_sync/engine.hpp"
#include "support/channel.hpp"
#include "support/outcome.hpp"
#include "support/thread.hpp"
#include "support/json.hpp"

namespace framework {
class App;
}

namespace brimlatch_lib::services::sync {

using support::json::Json;

// Why the sync thread is woken; one byte on its channel.
enum class Trigger : std::uint8_t {
    Soon = 0,         // a note was created, changed, deleted or restored: a pass within 2 s
    WindowShown = 1,  // the notes, quick-note or main target was shown
    Now = 2,          // an immediate pass
};

// Settings of this module; the engine's own stand with the engine.
inline constexpr std::string_view kCloudKey = "sync.cloud";       // CloudConfig
inline constexpr std::string_view kNoticeKey = "sync.notice";     // text while sync stays off: "bucket_removed"
inline constexpr std::string_view kOldConfigKey = "sync.config";  // the older own-bucket setup, only dropped
inline constexpr std::string_view kBucketRemoved = "bucket_removed";

struct SyncStatus {
    // disabled, locked, idle, syncing, offline, error; keyring while the first read waits for the OS keyring's
    // unlock
    std::string state = "disabled";
    std::optional<std::int64_t> last_sync_at;
    std::optional<std::string> last_error;
    std::optional<bl_sync::engine::SyncReport> last_report;
    std::optional<std::string> account;
    std::optional<std::string> notice;

    // {"state", "lastSyncAt", "lastError", "lastReport", "account", "notice"}.
    Json to_json() const;
    bool operator==(const SyncStatus&) const = default;
};

// The non-secret configuration, stored as {"account", "endpoint"}.
struct CloudConfig {
    std::string account;
    std::string endpoint;
};

struct SyncSetup {
    enum class Kind { Off, Locked, Ready };
    Kind kind = Kind::Off;
    CloudConfig config;                       // Locked and Ready
    bl_sync::cloud::Account account;          // Locked and Ready: the id and the token from the secret store
    std::optional<bl_sync::crypto::Dek> dek;  // Ready
};

struct RunOutcome {
    enum class Kind { Synced, Skipped, Failed };
    Kind kind = Kind::Skipped;
    bl_sync::engine::SyncReport report;  // Synced
    bool transient = false;              // Failed
    std::string message;                 // Failed
};

// What the passes work on: the database, the clock that stamps the notes, this device's id and the folder of the
// note pictures. The state holds all of it and outlives the sync thread.
struct Local {
    bl_core::Db& db;
    bl_core::hlc::Clock& clock;
    std::string device_id;
    std::filesystem::path picture_dir;
};

class SyncService {
public:
    explicit SyncService(Local local) : local(std::move(local)) {}
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;
    ~SyncService();

    // Sends the trigger to the sync thread while it runs; otherwise does nothing. Never fails and holds only a
    // short lock that no stop waits under, so any thread may call it, also while showing a window.
    void trigger(Trigger trigger);

    SyncStatus status() const;
    // Applies the change under the status lock and returns a copy of the result.
    SyncStatus change(const std::function<void(SyncStatus&)>& apply);

    // Counts the resets of the local sync state that enable, join and disconnect make: odd while one is under
    // way. Bumped while the database connection is held, and read by a pass while it holds the connection for a
    // write, so a pass either writes before the reset or sees that it came.
    std::uint64_t generation() const { return generation_.load(); }
    void bump_generation() { generation_.fetch_add(1); }

    // Starts "bl-sync" on body, which waits on the triggers; the system's refusal when it cannot start.
    support::Outcome<void> start(support::ServiceThread<Trigger>::Body body);
    // Ends the sync thread: its wait ends, a pass under way ends its request at once, and the thread is joined.
    void stop();

    const Local local;

private:
    mutable std::mutex status_mutex_;
    SyncStatus status_;  // guarded by status_mutex_
    std::atomic<std::uint64_t> generation_{0};
    support::ServiceSlot<Trigger> thread_;
};

// The status after a configuration load: the `notice` is the stored one, read only when sync is off.
SyncStatus refreshed(SyncStatus status, const support::Outcome<SyncSetup>& setup,
                     const std::optional<std::string>& notice);

// When the sync thread runs its passes, on any clock: `now` gives the instant, `next` waits for a trigger until
// the deadline, `pass` runs one pass, `period` is the wait after a pass, `settle` publishes its outcome.
struct Loop {
    using Instant = std::chrono::steady_clock::time_point;
    std::function<Instant()> now;
    std::function<std::variant<Trigger, support::TimedOut, support::Closed>(Instant)> next;
    std::function<RunOutcome()> pass;
    std::function<std::chrono::seconds()> period;
    std::function<void(const RunOutcome&)> settle;
};
// Returns when `next` reports the channel closed.
void run_loop(const Loop& loop);

// The configuration as stored in the database and the secret store, or the failure's text (never holding a
// secret).
support::Outcome<SyncSetup> load(bl_core::Db& db);
// Loads the configuration and tells every window of the status it makes.
void refresh_status(framework::App& app, SyncService& service);
// One pass when sync is set up and unlocked and no change of the setup is under way.
RunOutcome run_once(framework::App& app, SyncService& service);
// 60 s while any window is visible, else 300 s.
std::chrono::seconds period(framework::App& app);
// Drops the older own-bucket setup when one is stored; every failure is ignored.
void retire_own_bucket(bl_core::Db& db);
// The start-up step's call once the windows are made: starts the thread, which first does the clean-up above and
// publishes the first status (off the main thread: the secret store can wait on an unlock prompt).
void start(framework::App& app, SyncService& service);

}  // namespace brimlatch_lib::services::sync
