/*
 * Looks for a newer release, installs one on request and publishes each status change as JSON. A
 * check or an install first claims the shared status through begin(), which refuses while other
 * work is under way, and then reports its steps through set(). A version that a check finds is
 * kept as the pending update, and install() works from that. The status, the automatic-check
 * switch and the pending update each have their own mutex, held just for a copy or a swap, so none
 * is held while the updater plugin works or an event goes out.
 */
#include "brimlatch_lib/services/updater.hpp"

#include <chrono>
#include <system_error>

#include "bl_core/clock.hpp"
#include "bl_core/settings.hpp"
#include "framework/app.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::updater {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib::updater";
constexpr std::chrono::seconds kFirstCheck{30};
// Six hours, counted from the end of one check to the start of the next.
constexpr std::chrono::seconds kBetweenChecks{21'600};

std::int64_t now(const UpdateService& service) {
    if (service.seams.now_ms) return service.seams.now_ms();
    return bl_core::now_ms();
}

// Sends the whole info, so a listener needs no earlier event to make sense of it. info() takes the
// status and auto-check locks, so a caller must hold neither.
void emit(framework::App& app, UpdateService& service) {
    Json payload = to_json(info(service));
    if (service.seams.emit) service.seams.emit(app, payload);
    else app.emit_all(std::string(events::kUpdateStatus), std::move(payload));
}

// The notes of the received document that the facility leaves alone: a text in "notes_vi" (an empty one too),
// and the texts among the members of "notes_i18n".
void read_notes(const std::string& manifest, status::Available& into) {
    // Notes are optional: a manifest that does not parse, or is not an object, leaves `into` as it
    // was and the version is still offered.
    auto doc = support::json::parse(manifest);
    if (!doc || !doc->is_object()) return;
    if (auto vi = doc->find("notes_vi"); vi != doc->end() && vi->is_string()) into.notes_vi = vi->get<std::string>();
    if (auto all = doc->find("notes_i18n"); all != doc->end() && all->is_object())
        for (const auto& [code, text] : all->items())
            if (text.is_string()) into.notes_i18n[code] = text.get<std::string>();
}

}  // namespace

// These are the states that begin() refuses to replace. A new state for running work has to be
// added here, or a second check could start on top of it.
bool busy(const UpdateStatus& s) {
    return std::holds_alternative<status::Checking>(s) || std::holds_alternative<status::Downloading>(s) ||
           std::holds_alternative<status::Installing>(s);
}

bool available(const UpdateStatus& s) { return std::holds_alternative<status::Available>(s); }

// Gives a "state" tag with the fields of that state beside it. The last branch takes whatever
// alternative is not named above it, so a new one without `message` and `version` does not
// compile.
Json to_json(const UpdateStatus& s) {
    Json j = Json::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, status::Idle>) {
                j["state"] = "idle";
            } else if constexpr (std::is_same_v<T, status::Checking>) {
                j["state"] = "checking";
            } else if constexpr (std::is_same_v<T, status::UpToDate>) {
                j["state"] = "upToDate";
                j["checkedAt"] = v.checked_at;
            } else if constexpr (std::is_same_v<T, status::Available>) {
                j["state"] = "available";
                j["version"] = v.version;
                j["notes"] = support::json::or_null(v.notes);
                j["notesVi"] = support::json::or_null(v.notes_vi);
                // Starts as an object so that a version without translations gives {} and not
                // null.
                Json notes = Json::object();
                for (const auto& [code, text] : v.notes_i18n) notes[code] = text;
                j["notesI18n"] = std::move(notes);
            } else if constexpr (std::is_same_v<T, status::Downloading>) {
                j["state"] = "downloading";
                j["version"] = v.version;
                j["downloaded"] = v.downloaded;
                j["total"] = support::json::or_null(v.total);
            } else if constexpr (std::is_same_v<T, status::Installing>) {
                j["state"] = "installing";
                j["version"] = v.version;
            } else {
                j["state"] = "error";
                j["message"] = v.message;
                j["version"] = support::json::or_null(v.version);
            }
        },
        s);
    return j;
}

Json to_json(const UpdateInfo& info) {
    Json j = Json::object();
    j["currentVersion"] = info.current_version;
    j["autoCheck"] = info.auto_check;
    j["status"] = to_json(info.status);
    return j;
}

// Automatic checks are on until a stored setting says otherwise.
bool UpdateService::read_auto_check(bl_core::Conn& conn) {
    return bl_core::settings::get_or(conn, kAutoCheckKey, true);
}

UpdateStatus UpdateService::status() {
    std::lock_guard lock(status_mutex_);
    return status_;
}

bool UpdateService::auto_check() {
    std::lock_guard lock(auto_mutex_);
    return auto_check_;
}

// Swaps without asking busy(), so that running work can report its own progress and result. The
// old status goes back to the caller, who compares its availability with the new one.
UpdateStatus UpdateService::replace(UpdateStatus next) {
    std::lock_guard lock(status_mutex_);
    std::swap(status_, next);
    return next;
}

// The test and the swap share one lock, so of two callers at the same moment just one gets in. An
// empty result means the status was not touched.
std::optional<UpdateStatus> UpdateService::begin(UpdateStatus next) {
    std::lock_guard lock(status_mutex_);
    if (busy(status_)) return std::nullopt;
    std::swap(status_, next);
    return next;
}

// The thread's body refers to this service, so it is stopped before the members go away.
UpdateService::~UpdateService() { stop(); }

support::Outcome<void> UpdateService::start(support::ServiceThread<std::monostate>::Body body) {
    return thread_.start("bl-updater", std::move(body));
}

void UpdateService::stop() {
    // A check under way ends its request at once.
    thread_.stop();
}

void UpdateService::take_auto_check(bool enabled) {
    std::lock_guard lock(auto_mutex_);
    auto_check_ = enabled;
}

// Hands out a copy, so an install keeps its own update even if a later check replaces this one.
// Nothing here clears it, so a failed install can be tried again without another check.
std::optional<framework::plugins::Update> UpdateService::pending() {
    std::lock_guard lock(pending_mutex_);
    return pending_;
}

void UpdateService::keep(framework::plugins::Update update) {
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(update);
}

UpdateInfo info(UpdateService& service) { return {BL_VERSION, service.auto_check(), service.status()}; }

namespace {

// The tray and the pages hear of a change after the lock is let go.
void after_change(framework::App& app, UpdateService& service, bool was_available, bool is_available) {
    // Going from one Downloading status to the next does not change availability, so progress only
    // emits and does not relabel.
    if (was_available != is_available) {
        if (service.seams.relabel) service.seams.relabel(app);
    }
    emit(app, service);
}

}  // namespace

void set(framework::App& app, UpdateService& service, UpdateStatus next) {
    // Read before the next line moves `next` away.
    const bool now_available = available(next);
    UpdateStatus old = service.replace(std::move(next));
    after_change(app, service, available(old), now_available);
}

bl_core::Result<void> set_auto_check(framework::App& app, UpdateService& service, bl_core::Db& db, bool enabled) {
    {
        auto conn = db.conn();
        if (!conn) return std::unexpected(conn.error());
        if (auto stored = bl_core::settings::set(*conn, kAutoCheckKey, enabled); !stored)
            return std::unexpected(stored.error());
    }
    // Changed only once the setting is stored: a failed write returns earlier, with the value in
    // memory as it was and no event sent.
    service.take_auto_check(enabled);
    emit(app, service);
    return {};
}

// Runs on the caller's thread and returns quietly when other work holds the status. Each outcome
// ends in set() with a status that is not busy, which lets the next check or install begin.
void check(framework::App& app, UpdateService& service) {
    auto before = service.begin(status::Checking{});
    if (!before) return;
    after_change(app, service, available(*before), false);

    auto fail = [&](const std::string& message) {
        support::log::warn(kTarget, "update check failed", {{"error", message}});
        // Normally the checking status set above; a check that ran beside this one may have found a version.
        std::optional<std::string> version;
        // The copy has to outlive `found`, which points into it.
        const UpdateStatus copied = service.status();
        if (auto* found = std::get_if<status::Available>(&copied); found) version = found->version;
        set(app, service, status::Error{message, std::move(version)});
    };
    // A clock reading below zero is recorded as 0.
    auto up_to_date = [&] { set(app, service, status::UpToDate{std::max<std::int64_t>(now(service), 0)}); };

    auto source = app.plugins().updater;
    auto updater = source ? source() : std::unexpected(std::string("the updater is not available"));
    if (!updater) return fail(updater.error());
    auto found = (*updater)->check();
    if (!found) {
        using Kind = framework::plugins::CheckError::Kind;
        // Only this kind is shown as an error; any other is taken to mean no package for this
        // platform and counts as up to date.
        if (found.error().kind == Kind::Failed) return fail(found.error().message);
        support::log::info(kTarget, "newest release has no package for this platform", {});
        return up_to_date();
    }
    if (!*found) return up_to_date();
    auto& update = **found;
    support::log::info(kTarget, "update available", {{"version", update.version}});
    status::Available next{update.version, update.notes, std::nullopt, {}};
    read_notes(update.manifest, next);
    // Kept before the status is announced, so that an install() started on seeing it finds this
    // update. The move comes after the version, notes and manifest have been read.
    service.keep(std::move(update));
    set(app, service, std::move(next));
}

// Returns an empty text on success and the reason otherwise. Refusals up to begin() leave the
// status alone; later failures also set an Error that carries the version.
std::string install(framework::App& app, UpdateService& service) {
    if (busy(service.status())) return "an update is already in progress";
    auto update = service.pending();
    if (!update) return "no update to install; check for updates first";
    const std::string version = update->version;
    // The busy() test above may be out of date by now, so this claim is what decides.
    auto before = service.begin(status::Downloading{version, 0, std::nullopt});
    if (!before) return "an update is already in progress";
    after_change(app, service, available(*before), false);

    auto source = app.plugins().updater;
    auto updater = source ? source() : std::unexpected(std::string("the updater is not available"));
    // Each whole percentage once when the size is known; every chunk when it is not.
    std::uint64_t received = 0;
    // Starting at 0 skips the 0% report, which the status set above already covers. With a total
    // of 200 bytes, 1 byte gives 0 and is skipped, 2 bytes give 1 and are reported, and 3 bytes
    // give 1 again and are skipped.
    std::uint64_t last_percent = 0;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        received += length;
        if (total) {
            // A total of 0 counts as 1, which avoids a division by zero.
            const std::uint64_t percent = received * 100 / std::max<std::uint64_t>(*total, 1);
            if (percent == last_percent) return;
            last_percent = percent;
        } else {
            last_percent = 0;
        }
        set(app, service, status::Downloading{version, received, total});
    };
    auto on_finished = [&] { set(app, service, status::Installing{version}); };
    // Both callbacks refer to locals of this function, so they are valid only until it returns. A
    // missing updater joins the same failure path as a failed download.
    auto done = updater ? (*updater)->download_and_install(*update, on_chunk, on_finished)
                        : std::unexpected(updater.error());
    if (!done) {
        support::log::warn(kTarget, "update install failed", {{"error", done.error()}});
        set(app, service, status::Error{done.error(), version});
        return done.error();
    }
    support::log::info(kTarget, "update installed; restarting", {{"version", version}});
    // The new process makes the socket anew when it starts.
    if (service.seams.cleanup) service.seams.cleanup();
    auto restarted = (*updater)->restart();
    if (restarted) return {};
    // The new version is in place but this process goes on; the error lets the user restart or try again.
    support::log::warn(kTarget, "update install failed", {{"error", restarted.error()}});
    set(app, service, status::Error{restarted.error(), version});
    return restarted.error();
}

// The thread keeps references to app and service, so both must outlive it.
void start(framework::App& app, UpdateService& service) {
    // A thread that cannot start leaves automatic checks off for this run.
    auto started = service.start([&app, &service](support::Channel<std::monostate>& stop) {
        // Nothing is sent: the channel's closing at the stop cuts a pause short. False once stopped.
        auto pause = [&](std::chrono::seconds length) {
            const std::chrono::milliseconds wait = service.seams.pause ? service.seams.pause(length) : length;
            return !std::holds_alternative<support::Closed>(stop.recv_until(std::chrono::steady_clock::now() + wait));
        };
        // A stop during this first pause ends the thread without a check.
        if (!pause(kFirstCheck)) return;
        do {
            // Read once a cycle: switching checks on does not cut the pause short.
            if (service.auto_check()) check(app, service);
        } while (pause(kBetweenChecks));
    });
    if (!started) support::log::error(kTarget, "could not start the update thread", {{"error", started.error()}});
}

}  // namespace brimlatch_lib::services::updater
