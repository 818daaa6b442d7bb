#pragma once
// The one update status of the running program, the update the last successful check found, and the switch for
// automatic checks. Every status change reaches the pages as "update://status"; entering or leaving `available`
// also rebuilds the tray, whose update item shows only then.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bl_core/db.hpp"
#include "brimlatch_lib/events.hpp"
#include "framework/plugins.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"
#include "support/json.hpp"

namespace framework {
class App;
}

namespace brimlatch_lib::services::updater {

using support::json::Json;

// The setting of automatic checks: a JSON boolean; anything else counts as on.
inline constexpr std::string_view kAutoCheckKey = "update.auto_check";

namespace status {
struct Idle {};
struct Checking {};
struct UpToDate {
    std::int64_t checked_at = 0;
};
struct Available {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> notes_vi;
    std::map<std::string, std::string> notes_i18n;  // written in ascending byte order of the codes
};
struct Downloading {
    std::string version;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};
struct Installing {
    std::string version;
};
struct Error {
    std::string message;
    std::optional<std::string> version;
};
}  // namespace status

using UpdateStatus = std::variant<status::Idle, status::Checking, status::UpToDate, status::Available,
                                  status::Downloading, status::Installing, status::Error>;

// Checking, downloading or installing: no further check or install starts.
bool busy(const UpdateStatus& status);
bool available(const UpdateStatus& status);
// {"state": tag, then the state's fields}.
Json to_json(const UpdateStatus& status);

struct UpdateInfo {
    std::string current_version;
    bool auto_check = true;
    UpdateStatus status;
};
// {"currentVersion", "autoCheck", "status"}.
Json to_json(const UpdateInfo& info);

// What the service does beyond its own state, set before the first check. The tray and the single-instance
// socket sit above the services, so start-up hands their steps in; tests hand in their own.
struct Seams {
    std::function<void(framework::App&, const Json& info)> emit;  // empty: "update://status" to every window
    std::function<void(framework::App&)> relabel;                 // the tray's relabel; empty: none
    std::function<void()> cleanup;                                // the single-instance socket removed; empty: none
    // How long a pause of the thread really waits for the length asked; empty: that length.
    std::function<std::chrono::milliseconds(std::chrono::seconds)> pause;
    std::function<std::int64_t()> now_ms;  // empty: the system clock
};

class UpdateService {
public:
    explicit UpdateService(bool auto_check) : auto_check_(auto_check) {}
    ~UpdateService();

    // The stored switch, read on the lent connection: missing, not a boolean or unreadable, it is on.
    static bool read_auto_check(bl_core::Conn& conn);

    UpdateStatus status();
    bool auto_check();

    // The status before, after putting `next` in its place.
    UpdateStatus replace(UpdateStatus next);
    // Puts `next` in place unless the status is busy, in one step under the lock, so two starts at once cannot
    // both pass: the status before, or none when it was busy and nothing changed.
    std::optional<UpdateStatus> begin(UpdateStatus next);
    void take_auto_check(bool enabled);
    // A copy of the update found last, which stays.
    std::optional<framework::plugins::Update> pending();
    void keep(framework::plugins::Update update);

    // Starts "bl-updater" on body, whose channel only closes; the system's refusal when it cannot start.
    support::Outcome<void> start(support::ServiceThread<std::monostate>::Body body);
    // Ends the thread: a pause is cut short, a check under way ends its request, and the thread is joined, so
    // nothing of it touches the application after.
    void stop();

    Seams seams;

private:
    std::mutex status_mutex_;
    UpdateStatus status_;  // guarded by status_mutex_
    std::mutex pending_mutex_;
    std::optional<framework::plugins::Update> pending_;  // guarded by pending_mutex_
    std::mutex auto_mutex_;
    bool auto_check_;  // guarded by auto_mutex_
    support::ServiceSlot<std::monostate> thread_;
};

// The program's version and the service's switch and status.
UpdateInfo info(UpdateService& service);
// Replaces the status, rebuilds the tray when exactly one of the old and new is `available`, and tells the pages.
void set(framework::App& app, UpdateService& service, UpdateStatus status);
// Stores the switch, then takes it and tells the pages; a store that fails changes nothing.
bl_core::Result<void> set_auto_check(framework::App& app, UpdateService& service, bl_core::Db& db, bool enabled);
// Asks the release channel; the outcome is the new status. Returns at once while busy.
void check(framework::App& app, UpdateService& service);
// Downloads, verifies and installs the update found, then restarts; returns only with the reason it did not.
std::string install(framework::App& app, UpdateService& service);
// The thread "bl-updater": a check 30 seconds after start and every six hours while automatic checks are on,
// until the service stops.
void start(framework::App& app, UpdateService& service);

}  // namespace brimlatch_lib::services::updater
