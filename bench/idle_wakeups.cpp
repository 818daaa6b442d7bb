// Wake-ups at rest: `brimlatch --background` with its tray items shown to a panel, no window open, beside the bare
// WebKitGTK program with three hidden views. Each thread of the whole process tree is counted by its voluntary
// context switches, a wait each and so a wake-up each ("wake-ups"), and by the times it was put on a CPU, the
// third figure of /proc/PID/task/TID/schedstat, which preemption on a loaded machine adds to ("on CPU"), over the
// same quiet time after start-up has settled. Our program runs twice a round: with the system monitor's bars off
// and with all three on (the AI ring and the clipboard history are on in both). Rounds are interleaved; the
// medians are printed last, then the threads of the last round that woke at all, so a new timer shows its name.
//
//   scripts/with-xvfb dbus-run-session -- build/bench/idle_wakeups_bench [SECONDS] [ROUNDS]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/settings.hpp"
#include "bl_sysmon/load.hpp"
#include "fresh_home.hpp"
#include "framework/tray_watcher.hpp"
#include "support/process.hpp"
#include "support/testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = support::process;
using Clock = std::chrono::steady_clock;
using support::testing::eventually;
using support::testing::within;

// Start-up's own work ends before counting: the pages, the first samples and the first update check 30 s in.
constexpr auto kSettle = std::chrono::seconds(40);
constexpr auto kPatience = std::chrono::seconds(60);

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string first_line(const fs::path& path) {
    std::string line = slurp(path);
    return line.substr(0, line.find('\n'));
}

// A thread's counters at one moment.
struct Counts {
    long long runs = 0;       // times put on a CPU
    long long voluntary = 0;  // times it gave the CPU up to wait
};

struct ThreadKey {
    int pid;
    int tid;
    auto operator<=>(const ThreadKey&) const = default;
};

struct Snapshot {
    std::map<ThreadKey, Counts> counts;
    std::map<ThreadKey, std::string> names;  // "process[pid]/thread"
};

std::vector<int> tree(int root) {
    std::vector<int> pids{root};
    std::error_code gone;  // a process that ended meanwhile has no tasks left to read
    for (std::size_t i = 0; i < pids.size(); ++i)
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pids[i]) / "task", gone)) {
            std::istringstream children(slurp(task.path() / "children"));
            for (int child; children >> child;) pids.push_back(child);
        }
    return pids;
}

Snapshot snapshot(int root) {
    Snapshot s;
    std::error_code ec;
    for (int pid : tree(root)) {
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        const std::string process_name = first_line(proc / "comm");
        for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
            const ThreadKey key{pid, std::atoi(task.path().filename().c_str())};
            Counts c;
            std::istringstream sched(slurp(task.path() / "schedstat"));
            long long on_cpu = 0, waiting = 0;
            sched >> on_cpu >> waiting >> c.runs;
            std::istringstream status(slurp(task.path() / "status"));
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("voluntary_ctxt_switches:")) c.voluntary = std::atoll(line.c_str() + 24);
            s.counts[key] = c;
            s.names[key] = process_name + "[" + std::to_string(pid) + "]/" + first_line(task.path() / "comm");
        }
    }
    return s;
}

// Per second over the window. The tree is read every second, so a thread that starts or ends inside the window
// counts for the part of its life that was seen; one that lives less than a second between two reads is missed.
struct Tally {
    double runs = 0;
    double voluntary = 0;
    std::vector<std::pair<std::string, Counts>> threads;  // what each thread added
};

struct Seen {
    Counts first;
    Counts last;
    std::string name;
};

void take(std::map<ThreadKey, Seen>& seen, const Snapshot& now, bool at_start) {
    for (const auto& [key, counts] : now.counts) {
        auto [it, fresh] = seen.try_emplace(key, Seen{at_start ? counts : Counts{}, counts, now.names.at(key)});
        if (!fresh) it->second.last = counts;
    }
}

Tally count_quiet(int root, std::chrono::seconds window) {
    std::this_thread::sleep_for(kSettle);
    std::map<ThreadKey, Seen> seen;
    take(seen, snapshot(root), true);
    const auto end = Clock::now() + window;
    for (auto next = Clock::now() + std::chrono::seconds(1); next < end; next += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(next);
        take(seen, snapshot(root), false);
    }
    std::this_thread::sleep_until(end);
    take(seen, snapshot(root), false);
    Tally t;
    const double seconds = static_cast<double>(window.count());
    for (const auto& [key, s] : seen) {
        const Counts added{s.last.runs - s.first.runs, s.last.voluntary - s.first.voluntary};
        t.runs += static_cast<double>(added.runs) / seconds;
        t.voluntary += static_cast<double>(added.voluntary) / seconds;
        if (added.runs > 0) t.threads.emplace_back(s.name, added);
    }
    std::ranges::sort(t.threads, [](const auto& a, const auto& b) { return a.second.voluntary > b.second.voluntary; });
    return t;
}

struct Home : FreshHome {
    process::Options brimlatch(std::vector<std::string> words) const {
        process::Options o;
        o.program = BL_BRIMLATCH;
        o.args = std::move(words);
        o.env = env();
        o.out = o.err = process::Stdio::Null;
        return o;
    }
    // A start that listens, or none.
    std::optional<process::Child> start() const {
        auto child = process::spawn(brimlatch({"--background"}));
        if (!child || !eventually([&] { return fs::exists(socket()); }, within(kPatience))) return std::nullopt;
        return std::move(*child);
    }
    void quit(process::Child& instance) const {
        (void)process::capture(brimlatch({"quit"}));
        (void)instance.wait_until(Clock::now() + kPatience);
    }
    // Stores a setting as the program does, for its next start.
    template <class T>
    bool set(std::string_view key, const T& value) const {
        auto opened = bl_core::Db::open(db(), {});
        if (!opened) return false;
        auto conn = (*opened)->conn();
        return conn && bl_core::settings::set(*conn, key, value);
    }
};

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}

void print_threads(const char* who, const Tally& t, double seconds) {
    std::printf("  %s\n", who);
    for (const auto& [name, c] : t.threads)
        std::printf("    %-40s %7.2f/s on CPU  %7.2f/s wake-ups\n", name.c_str(), c.runs / seconds,
                    c.voluntary / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds window(argc > 1 ? std::atoi(argv[1]) : 60);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const double seconds = static_cast<double>(window.count());

    framework::testing::TrayWatcher watcher;
    if (!watcher.owned()) return std::fprintf(stderr, "no tray watcher on the session bus\n"), 1;
    Home home;
    {
        auto first = home.start();  // makes the database
        if (!first) return std::fprintf(stderr, "the first start never listened\n"), 1;
        home.quit(*first);
    }
    // A user past the welcome screen: the main window holds its tabs, as it does at rest.
    if (!home.set("onboarding.done", true)) return std::fprintf(stderr, "cannot store the setting\n"), 1;

    struct Run {
        const char* name;
        std::optional<bl_sysmon::Shown> sysmon;  // the system monitor's bars, or none for the bare program
    };
    const Run runs[] = {{"brimlatch, bars off", bl_sysmon::Shown{false, false, false}},
                        {"brimlatch, bars on", bl_sysmon::Shown{true, true, true}},
                        {"bare WebKitGTK", std::nullopt}};
    std::map<std::string, std::vector<double>> on_cpu, waits;
    std::map<std::string, Tally> last;
    for (int round = 0; round < rounds; ++round)
        for (const auto& run : runs) {
            Tally t;
            if (run.sysmon) {
                if (!home.set("sysmon.tray", *run.sysmon)) return std::fprintf(stderr, "cannot store the setting\n"), 1;
                auto instance = home.start();
                if (!instance) return std::fprintf(stderr, "a start never listened\n"), 1;
                t = count_quiet(instance->pid(), window);
                home.quit(*instance);
            } else {
                process::Options o;
                o.program = BL_BARE_WEBKIT;
                o.args = {std::to_string(window.count() + 2 * kSettle.count())};
                o.env = {{"NO_AT_BRIDGE", "1"}};
                o.out = o.err = process::Stdio::Null;
                auto bare = process::spawn(o);
                if (!bare) return std::fprintf(stderr, "cannot start the bare program\n"), 1;
                t = count_quiet(bare->pid(), window);
                (void)bare->signal(SIGTERM);
                (void)bare->wait();
            }
            std::printf("round %d  %-20s %7.2f/s on CPU  %7.2f/s wake-ups\n", round + 1, run.name, t.runs, t.voluntary);
            std::fflush(stdout);
            on_cpu[run.name].push_back(t.runs);
            waits[run.name].push_back(t.voluntary);
            last[run.name] = std::move(t);
        }
    std::printf("medians over %d rounds of %lld s:\n", rounds, static_cast<long long>(window.count()));
    for (const auto& run : runs)
        std::printf("  %-20s %7.2f/s on CPU  %7.2f/s wake-ups\n", run.name, median(on_cpu[run.name]),
                    median(waits[run.name]));
    std::printf("threads that woke in the last round, per second:\n");
    for (const auto& run : runs) print_threads(run.name, last[run.name], seconds);
    return 0;
}
