/*
 * Answers which language runtimes are installed and available, and runs one version change at a
 * time on a background thread. run_job records the job and starts the thread; job_body runs the
 * commands and rescans, and finish closes the record and sends the last events. Installed state,
 * version lists and updates are cached, each behind its own mutex, and slow work is done with no
 * cache lock held. A finished job clears the two list caches. stop cancels the job and joins its
 * thread.
 */
#include "brimlatch_lib/services/runtimes.hpp"

#include <charconv>
#include <cmath>

#include "bl_core/clock.hpp"
#include "bl_runtimes/hook.hpp"
#include "brimlatch_lib/events.hpp"
#include "framework/app.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::services::runtimes {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib::runtimes";
// Ages are cut to whole seconds before they are compared, so a scan 2.9 s old still counts as 2
// and is reused.
constexpr std::chrono::seconds kForcedScanAge{3};
constexpr std::chrono::seconds kListLifetime{3600};
constexpr std::chrono::seconds kFetchTimeout{60};
constexpr std::chrono::milliseconds kEmitGap{120};
constexpr std::size_t kLineChars = 200;

using std::chrono::duration_cast;
using std::chrono::seconds;
using bl_runtimes::Error;

// A bar of "#", "=" or ">" and a figure say nothing a percent does not; anything else is worth showing.
bool meaningful(std::string_view line) {
    // For example "## 45.2%" is passed over, while "Fetching 3" stops at the F. An empty line is
    // not meaningful either.
    for (char c : line) {
        if (c >= '0' && c <= '9') continue;
        switch (c) {
            case ' ':
            case '#':
            case '%':
            case '-':
            case '.':
            case '=':
            case '>': continue;
            default: return true;
        }
    }
    return false;
}

}  // namespace

void to_json(Json& j, const AvailableList& v) {
    j = Json::object();
    j["versions"] = v.versions;
    j["fetchedAt"] = v.fetched_at;
    j["stale"] = v.stale;
}

Json percent_json(float percent) {
    // JSON has no way to write NaN or infinity, so they become null.
    if (!std::isfinite(percent)) return nullptr;
    char text[32];
    // Widening the float directly would show its rounding: 12.3f becomes 12.300000190734863 as a
    // double. The shortest text "12.3", read back, gives the double that prints as 12.3.
    auto [end, ec] = std::to_chars(text, text + sizeof text, percent);
    if (ec != std::errc{}) return nullptr;
    // The double nearest the shortest text prints as that text.
    return std::strtod(std::string(text, end).c_str(), nullptr);
}

void to_json(Json& j, const JobState& v) {
    j = Json::object();
    j["lang"] = v.lang;
    j["action"] = v.action;
    j["version"] = v.version;
    j["running"] = v.running;
    j["percent"] = v.percent ? percent_json(*v.percent) : Json(nullptr);
    j["line"] = v.line;
    j["error"] = support::json::or_null(v.error);
    j["cancelled"] = v.cancelled;
    j["startedAt"] = v.started_at;
    j["from"] = support::json::or_null(v.from);
}

void take_line(JobState& job, std::string_view line) {
    // The percent is taken from a bar line as well, while the text shown stays at the last
    // meaningful line. A line without a percent leaves the old figure standing.
    if (auto p = bl_runtimes::run::percent(line)) job.percent = *p;
    if (!meaningful(line)) return;
    job.line = support::utf8::first_chars(line, kLineChars);
}

RuntimesService::RuntimesService(Seams seams)
    : seams_(std::move(seams)), runner_(std::make_shared<bl_runtimes::run::SystemRunner>()) {}

RuntimesService::~RuntimesService() { stop(); }

void RuntimesService::stop() {
    // The cancel comes first, so that the join waits for a job that is breaking off rather than
    // for its whole run.
    runner_->cancel();
    std::lock_guard lock(thread_mutex_);
    job_thread_.join();
}

std::int64_t RuntimesService::wall_ms() const { return seams_.wall_ms ? seams_.wall_ms() : bl_core::now_ms(); }

SystemPtr RuntimesService::system(bool force) {
    {
        std::lock_guard lock(system_mutex_);
        // Without force a cached scan is used whatever its age. force asks for a fresh one, but a
        // scan under three seconds old still serves, so repeated requests do not each start a
        // detection.
        if (cached_system_ && (!force || duration_cast<seconds>(seams_.now() - cached_system_->at) < kForcedScanAge))
            return cached_system_->system;
    }
    return detect_and_store();
}

SystemPtr RuntimesService::rescan() { return detect_and_store(); }

SystemPtr RuntimesService::detect_and_store() {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(system_mutex_);
        // The ticket gives the order in which detections began, which may differ from the order in
        // which they end. If 1 and 2 overlap and 2 stores first, 1 finds the stored ticket 2 above
        // its own, drops its result and returns the stored one.
        ticket = ++detections_;
    }
    // Detection runs without the lock, so callers content with the cached scan are not held up.
    auto detected = std::make_shared<const bl_runtimes::System>(seams_.detect());
    std::lock_guard lock(system_mutex_);
    // A detection that began after this one saw a later state of the disk (a job's closing rescan, say); keeping
    // it is what makes the newest version show.
    if (cached_system_ && cached_system_->ticket > ticket) return cached_system_->system;
    cached_system_ = Cached{ticket, seams_.now(), detected};
    return detected;
}

bl_runtimes::Result<AvailableList> RuntimesService::available(std::string_view lang) {
    std::optional<std::pair<std::chrono::steady_clock::time_point, AvailableList>> entry;
    {
        std::lock_guard lock(available_mutex_);
        if (auto it = available_cache_.find(lang); it != available_cache_.end()) entry = it->second;
    }
    if (entry && duration_cast<seconds>(seams_.now() - entry->first) < kListLifetime) return entry->second;
    auto runner = seams_.fetch_runner ? seams_.fetch_runner()
                                      : std::make_unique<bl_runtimes::run::SystemRunner>(kFetchTimeout);
    auto fetched = system(false)->available(lang, *runner);
    if (!fetched) {
        // With no earlier list the error goes to the caller. Otherwise the old list is returned
        // marked stale; the cache entry keeps its old time, so the next call tries the fetch
        // again.
        if (!entry) return std::unexpected(fetched.error());
        AvailableList old = entry->second;
        old.stale = true;
        return old;
    }
    AvailableList list{std::move(*fetched), wall_ms(), false};
    std::lock_guard lock(available_mutex_);
    available_cache_.insert_or_assign(std::string(lang), std::pair{seams_.now(), list});
    return list;
}

std::optional<std::vector<bl_runtimes::Update>> RuntimesService::channel_updates(std::string_view lang) {
    {
        std::lock_guard lock(update_mutex_);
        if (auto it = update_cache_.find(lang);
            it != update_cache_.end() && duration_cast<seconds>(seams_.now() - it->second.first) < kListLifetime)
            return it->second.second;
    }
    auto runner = seams_.fetch_runner ? seams_.fetch_runner()
                                      : std::make_unique<bl_runtimes::run::SystemRunner>(kFetchTimeout);
    auto checked = system(false)->channel_updates(lang, *runner);
    // The result has two layers: an empty outer one is passed on as nullopt, while an inner error
    // means the check failed. A failure gives an empty list that is not cached, so the next call
    // asks again.
    if (!checked) return std::nullopt;
    if (!*checked) {
        support::log::debug(kTarget, "could not check for updates",
                            {{"lang", std::string(lang)}, {"error", checked->error().message()}});
        return std::vector<bl_runtimes::Update>{};
    }
    std::lock_guard lock(update_mutex_);
    update_cache_.insert_or_assign(std::string(lang), std::pair{seams_.now(), **checked});
    return std::move(**checked);
}

std::optional<JobState> RuntimesService::job() {
    std::lock_guard lock(job_mutex_);
    return current_job_;
}

void RuntimesService::cancel() { runner_->cancel(); }

bl_runtimes::Result<void> RuntimesService::run_job(Emit emit, std::string lang, std::string action, std::string version,
                                                   std::optional<std::string> from,
                                                   std::vector<bl_runtimes::run::Cmd> cmds) {
    {
        std::lock_guard lock(job_mutex_);
        // The check and the new record share one lock, so two callers cannot both be accepted.
        if (current_job_ && current_job_->running)
            return std::unexpected(Error::invalid("another version change is still running"));
        current_job_ = JobState{lang, action, version, true, std::nullopt, {}, std::nullopt, false, wall_ms(), from};
    }
    if (auto accepted = job()) emit(events::kRuntimesJob, Json(*accepted));
    support::log::info(kTarget, "version change started", {{"lang", lang}, {"action", action}, {"version", version}});

    // From here on a cancel belongs to this job, also between its commands; a cancel sent before it was accepted
    // is forgotten. The body alone holds the scope, and lets go of it before the record says the job ended: the
    // next job may be accepted from that moment, and its own scope must not be ended by this one's.
    auto body = [this, emit, cmds = std::move(cmds),
                 job_scope = std::make_shared<bl_runtimes::run::SystemRunner::Job>(runner_->begin_job())]() mutable {
        auto result = job_body(emit, cmds);
        job_scope.reset();
        finish(emit, result);
    };

    std::optional<std::string> refused;
    if (seams_.start_thread) {
        refused = seams_.start_thread(std::move(body));
    } else {
        std::lock_guard lock(thread_mutex_);
        // The last job's thread has finished its record; at most its closing emits are left.
        job_thread_.join();
        if (auto started = support::start_named("bl-runtimes", std::move(body))) job_thread_ = std::move(*started);
        else refused = std::move(started.error());
    }
    if (refused) {
        // A record left running would refuse every later job.
        auto failed = Error::internal(*refused);
        finish(emit, std::unexpected(failed));
        return std::unexpected(failed);
    }
    return {};
}

bl_runtimes::Result<void> RuntimesService::job_body(const Emit& emit, const std::vector<bl_runtimes::run::Cmd>& cmds) {
    bl_runtimes::Result<void> result;
    // Exceptions end here as an error result, so that finish still runs and closes the record.
    try {
        // The clock starts with the job, so lines in the first 120 ms are recorded but not sent.
        // After a send at 0 ms, a line at 120 ms is held back and one at 121 ms goes out. What was
        // held back is in the record that finish sends.
        auto last_emit = seams_.now();
        auto on_line = [&](const std::string& line) {
            // Lines come by the hundred thousand a second; only those that are sent pay for a copy.
            const auto now = seams_.now();
            const bool due = now - last_emit > kEmitGap;
            std::optional<JobState> copy;
            {
                std::lock_guard lock(job_mutex_);
                if (!current_job_) return;
                take_line(*current_job_, line);
                if (due) copy = *current_job_;
            }
            if (copy) {
                last_emit = now;
                emit(events::kRuntimesJob, Json(*copy));
            }
        };
        for (const auto& cmd : cmds) {
            auto ran = runner_->run(cmd, on_line);
            if (!ran) {
                result = std::unexpected(ran.error());
                break;
            }
        }
        // The cached scan is enough here, and only a job without errors marks the change for open
        // terminals.
        auto system = this->system(false);
        if (result && system->auto_apply()) {
            if (auto marked = bl_runtimes::hook::mark_changed(system->probe(), std::to_string(wall_ms())); !marked)
                support::log::warn(kTarget, "could not mark the version change for open terminals",
                                   {{"error", marked.error().message()}});
        }
        // The rescan follows a failed command too, since the job may have changed the disk before
        // the failure.
        rescan();
    } catch (...) {
        result = std::unexpected(Error::internal(support::describe_current_exception()));
    }
    {
        std::lock_guard lock(available_mutex_);
        available_cache_.clear();
    }
    {
        std::lock_guard lock(update_mutex_);
        update_cache_.clear();
    }
    return result;
}

void RuntimesService::finish(const Emit& emit, const bl_runtimes::Result<void>& result) {
    JobState copy;
    {
        std::lock_guard lock(job_mutex_);
        if (!current_job_) return;
        current_job_->running = false;
        // Success sets 100 even if no line ever gave a percent. After a failure or a cancel the
        // last figure stays.
        if (result) current_job_->percent = 100.0f;
        else if (result.error().kind == Error::Kind::Cancelled) current_job_->cancelled = true;
        else current_job_->error = result.error().message();
        copy = *current_job_;
    }
    if (result) {
        support::log::info(kTarget, "version change done", {{"lang", copy.lang}, {"action", copy.action}});
    } else {
        support::log::warn(kTarget, "version change failed",
                           {{"lang", copy.lang}, {"action", copy.action}, {"error", result.error().message()}});
    }
    // Sent from the copy, without the lock. The change event goes out after a failure too, because
    // the installed versions may differ by then.
    emit(events::kRuntimesJob, Json(copy));
    emit(events::kRuntimesChanged, Json(nullptr));
}

namespace {

Emit emit_to(framework::App& app) {
    return [&app](std::string_view event, const Json& payload) { app.emit_all(std::string(event), payload); };
}

}  // namespace

bl_runtimes::Result<void> start(framework::App& app, RuntimesService& service, std::string lang,
                                bl_runtimes::Action action, std::string version) {
    // The index is the numeric value of Action, so this list has to follow the order of that enum.
    static constexpr std::string_view names[] = {"install", "uninstall", "set_default", "install_manager"};
    auto cmd = service.system(false)->command(lang, action, version);
    if (!cmd) return std::unexpected(cmd.error());
    std::vector<bl_runtimes::run::Cmd> cmds;
    cmds.push_back(std::move(*cmd));
    return service.run_job(emit_to(app), std::move(lang), std::string(names[static_cast<int>(action)]),
                           std::move(version), std::nullopt, std::move(cmds));
}

bl_runtimes::Result<void> upgrade(framework::App& app, RuntimesService& service, std::string lang, std::string from,
                                  std::string to) {
    auto cmds = service.system(false)->upgrade_commands(lang, from, to);
    if (!cmds) return std::unexpected(cmds.error());
    // The record shows the new version as its version and keeps the old one in from, which start
    // leaves empty.
    return service.run_job(emit_to(app), std::move(lang), "upgrade", std::move(to), std::move(from), std::move(*cmds));
}

}  // namespace brimlatch_lib::services::runtimes
