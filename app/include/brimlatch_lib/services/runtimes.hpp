#pragma once
// The application side of the runtime versions: what is slow to learn (the detected system, the installable
// versions, the channel updates) kept in caches, and the one version-change job that may run at a time, on a
// thread of its own, published to the pages as "runtimes://job" and a final "runtimes://changed".
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_runtimes/error.hpp"
#include "bl_runtimes/manager.hpp"
#include "bl_runtimes/records.hpp"
#include "bl_runtimes/run.hpp"
#include "bl_runtimes/system.hpp"
#include "support/json.hpp"
#include "support/thread.hpp"

namespace framework {
class App;
}

namespace brimlatch_lib::services::runtimes {

using SystemPtr = std::shared_ptr<const bl_runtimes::System>;
using support::json::Json;

// The installable versions of one language, as cached and as answered.
struct AvailableList {
    std::vector<bl_runtimes::Available> versions;
    std::int64_t fetched_at = 0;  // wall clock of the fetch, ms since the epoch
    bool stale = false;           // an older list handed out because a new fetch failed
};
void to_json(Json& j, const AvailableList& v);

// The running or last version-change job.
struct JobState {
    std::string lang;
    std::string action;  // "install", "uninstall", "set_default", "install_manager", "upgrade"
    std::string version;
    bool running = false;
    std::optional<float> percent;
    std::string line;  // the last meaningful output line, at most 200 characters
    std::optional<std::string> error;
    bool cancelled = false;
    std::int64_t started_at = 0;
    std::optional<std::string> from;
};
void to_json(Json& j, const JobState& v);

// The figure in its shortest text that reads back as the same float, so 45.6 goes out as 45.6 and not as the
// double nearest the float; null when it is not finite.
Json percent_json(float percent);

// Takes one output line of a running command into the job: its progress figure, and the line itself unless it
// is only a bar or a bare figure.
void take_line(JobState& job, std::string_view line);

// What the service asks of the outside world, replaceable by tests.
struct Seams {
    std::function<bl_runtimes::System()> detect = [] { return bl_runtimes::System::detect(); };
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::int64_t()> wall_ms;  // empty: the system clock
    // Starts the job's thread, or says why it could not. Empty: a thread named "bl-runtimes".
    std::function<std::optional<std::string>(std::function<void()>)> start_thread;
    // The runner of a version-list or channel-update fetch (60 s per call by default).
    std::function<std::unique_ptr<bl_runtimes::run::Runner>()> fetch_runner;
};

// Sends an event with its payload to every window; a failure is ignored.
using Emit = std::function<void(std::string_view event, const Json& payload)>;

class RuntimesService {
public:
    explicit RuntimesService(Seams seams = {});
    RuntimesService(const RuntimesService&) = delete;
    RuntimesService& operator=(const RuntimesService&) = delete;
    // Cancels a running job and waits for its thread, so no job outlives the state it reports into.
    ~RuntimesService();

    // The cached system; detects when there is none, or when forced and the cached one is 3 whole seconds old.
    SystemPtr system(bool force);
    // Detects anew and caches the result, unless a detection begun later has already been stored.
    SystemPtr rescan();
    bl_runtimes::Result<AvailableList> available(std::string_view lang);
    // None when the language's manager has no channel check; a failed check is an empty list.
    std::optional<std::vector<bl_runtimes::Update>> channel_updates(std::string_view lang);
    std::optional<JobState> job();

    // Accepts the job, or refuses it while another runs, and returns once its thread is started.
    bl_runtimes::Result<void> run_job(Emit emit, std::string lang, std::string action, std::string version,
                                      std::optional<std::string> from, std::vector<bl_runtimes::run::Cmd> cmds);

    // Stops the running job's command; a job between two commands ends before the next.
    void cancel();
    // Cancels the job and waits for its thread to end.
    void stop();

private:
    struct Cached {
        std::uint64_t ticket = 0;  // the order in which its detection began
        std::chrono::steady_clock::time_point at;
        SystemPtr system;
    };
    SystemPtr detect_and_store();
    // Runs the commands, marks the change for open terminals, rescans and drops the lists; the job's outcome.
    bl_runtimes::Result<void> job_body(const Emit& emit, const std::vector<bl_runtimes::run::Cmd>& cmds);
    void finish(const Emit& emit, const bl_runtimes::Result<void>& result);
    std::int64_t wall_ms() const;

    Seams seams_;
    std::shared_ptr<bl_runtimes::run::SystemRunner> runner_;
    std::mutex system_mutex_;
    std::optional<Cached> cached_system_;  // guarded by system_mutex_
    std::uint64_t detections_ = 0;         // guarded by system_mutex_
    std::mutex available_mutex_;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, AvailableList>, std::less<>>
        available_cache_;
    std::mutex update_mutex_;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::vector<bl_runtimes::Update>>,
             std::less<>>
        update_cache_;
    std::mutex job_mutex_;
    std::optional<JobState> current_job_;  // guarded by job_mutex_
    std::mutex thread_mutex_;
    support::NamedThread job_thread_;  // guarded by thread_mutex_; the last job's, joined before the next starts
};

// The job operations of the commands: each runs on the service and tells every window.
bl_runtimes::Result<void> start(framework::App& app, RuntimesService& service, std::string lang,
                                bl_runtimes::Action action, std::string version);
bl_runtimes::Result<void> upgrade(framework::App& app, RuntimesService& service, std::string lang, std::string from,
                                  std::string to);

}  // namespace brimlatch_lib::services::runtimes
