/*
 * Exercises the service that runs version changes as background jobs and caches both the detected
 * system and the lists of available versions. The fixture replaces detection and the clock, and
 * some tests also replace the thread start, so that timing and failures are under the test's
 * control. An accepted job sends its state as events, runs its commands in order, detects the
 * system again and ends with a "changed" event. Tests wait for that last event before they read
 * the final state.
 */
#include "brimlatch_lib/services/runtimes.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "bl_runtimes/hook.hpp"
#include "fake_home.hpp"
#include "support/testing/eventually.hpp"

namespace {

using namespace brimlatch_lib::services::runtimes;
using bl_runtimes::Action;
using bl_runtimes::System;
using bl_runtimes::testing::FakeHome;
using support::testing::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every event sent, in order, as a page would receive them.
struct Recorder {
    // Events are appended on the job's thread while the test polls, so every access during a job
    // takes this lock.
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
    // The returned function keeps a pointer to this recorder, which therefore has to outlive the
    // job it is given to.
    Emit emit() {
        return [this](std::string_view name, const Json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, payload);
        };
    }
    std::vector<std::pair<std::string, Json>> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Looks at the newest event only, so it turns true when a job has sent its last one. A
    // "changed" left over from an earlier job would satisfy it too.
    bool saw_changed() {
        std::lock_guard lock(mutex);
        return !events.empty() && events.back().first == "runtimes://changed";
    }
};

// A monotonic clock the test moves; each reading also moves it by `step`.
struct TestClock {
    // Both values are atomic because the test sets them while a job's thread may be reading the
    // clock.
    std::atomic<std::int64_t> ms{0};
    std::atomic<std::int64_t> step{0};
    std::chrono::steady_clock::time_point now() {
        // fetch_add returns the value before the addition: with a step of 200 the readings are 0,
        // 200, 400. With a step of 0 time stands still until the test sets "ms".
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.fetch_add(step)));
    }
};

// A home with the mise stand-in and a service whose detections read it without a login shell.
struct Service : ::testing::Test {
    FakeHome home;
    TestClock clock;
    std::atomic<int> detections{0};
    std::function<void()> before_detect;  // runs inside each detection, before the disk is read
    Recorder recorder;
    // Declared last, so it is destroyed first, while the recorder, the clock and the detection
    // hook that its callbacks reach still exist.
    std::unique_ptr<RuntimesService> service;

    void SetUp() override {
        home.install("mise", home.home() / ".local/bin/mise");
        make({});
    }
    // Replaces the service with a fresh one that has no job and no cached detection. A caller's
    // own detect and now are overwritten here; its start_thread is kept.
    void make(Seams seams) {
        seams.detect = [this] {
            // Counted before the hook runs, so a detection that waits or throws in the hook is
            // counted as well.
            ++detections;
            if (before_detect) before_detect();
            return System::from_probe(home.probe());
        };
        seams.now = [this] { return clock.now(); };
        service = std::make_unique<RuntimesService>(std::move(seams));
    }
    void progress(const std::string& lines, const std::string& delay = "0") {
        bl_runtimes::testing::write_file(fs::path(std::getenv("BL_FAKE_DIR")) / "progress", lines);
        bl_runtimes::testing::write_file(fs::path(std::getenv("BL_FAKE_DIR")) / "progress.delay", delay);
    }
    // Asks the service for its system, which triggers the first detection if none has happened
    // yet. Tests that count detections must take their starting figure after this call.
    std::vector<bl_runtimes::run::Cmd> install_go(const std::string& version = "1.22.5") {
        auto cmd = service->system(false)->command("go", Action::Install, version);
        EXPECT_TRUE(cmd.has_value()) << cmd.error().message();
        return {*cmd};
    }
    bool installed(const std::string& lang, const std::string& version) {
        // Reads without force, so after a job it sees what the job's own rescan stored.
        for (const auto& r : service->system(false)->runtimes())
            if (r.id == lang)
                for (const auto& i : r.installed)
                    if (i.version == version) return true;
        return false;
    }
    // Needs an accepted job that reports to the recorder. The "changed" event is the last one, so
    // the state read after it is final.
    JobState finished() {
        EXPECT_TRUE(eventually([&] { return recorder.saw_changed(); }, support::testing::within(30s)));
        return *service->job();
    }
};

TEST_F(Service, AnInstallJobReportsInOrderAndShowsTheNewVersion) {
    progress("downloading go\n45.3%\n#### 100.0%\n\nunpacking go\n");
    clock.step = 200;  // every reading is later than the last emit by more than the gap
    auto cmds = install_go();
    // Taken after install_go, whose detection would otherwise be counted as part of the job.
    const int before = detections;
    ASSERT_TRUE(service->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt, cmds).has_value());
    auto job = finished();

    auto events = recorder.copy();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().first, "runtimes://job");
    EXPECT_EQ(events.front().second["running"], true);
    EXPECT_TRUE(events.front().second["percent"].is_null());
    EXPECT_EQ(events.front().second["line"], "");
    // The job's final state is the event before the last, since "changed" closes the sequence.
    const auto& last_job = events[events.size() - 2];
    EXPECT_EQ(last_job.first, "runtimes://job");
    EXPECT_EQ(last_job.second.dump(), Json(job).dump());
    EXPECT_EQ(events.back().second, nullptr);
    bool progress_seen = false;
    // Walks the events between the acceptance and the final two. With four events only index 1 is
    // visited, and writing i + 2 avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "runtimes://job");
        EXPECT_EQ(events[i].second["running"], true);
        progress_seen = true;
    }
    EXPECT_TRUE(progress_seen) << "no progress event between acceptance and the end";

    EXPECT_FALSE(job.running);
    EXPECT_EQ(job.percent, 100.0f);
    EXPECT_EQ(job.line, "mise go@1.22.5 installed");
    EXPECT_EQ(job.error, std::nullopt);
    // The start is wall-clock time in milliseconds and does not come from the test clock, which
    // began at 0.
    EXPECT_GT(job.started_at, 1'600'000'000'000);
    EXPECT_EQ(detections, before + 1) << "the job ends with one rescan";
    EXPECT_TRUE(installed("go", "1.22.5"));
    EXPECT_FALSE(fs::exists(bl_runtimes::hook::shell_dir(home.probe()) / "changed")) << "hook off: no change mark";
}

// Progress events are spaced by the service's clock. Steps of 200 ms pass the gap in the test
// before, while 120 ms for the whole job leave room for one event at most.
TEST_F(Service, ThreeQuickLinesGiveAtMostOneProgressEvent) {
    progress("one line\ntwo line\nthree line\n");
    clock.step = 10;  // the readings of the whole job lie within 120 ms
    ASSERT_TRUE(service->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt, install_go()).has_value());
    finished();
    auto events = recorder.copy();
    // Three is the least possible: acceptance, end and "changed", with no progress event in
    // between.
    ASSERT_GE(events.size(), 3u);
    EXPECT_LE(events.size(), 4u) << "acceptance, at most one progress, the end and changed";
    EXPECT_EQ(events.back().first, "runtimes://changed");
    EXPECT_EQ(events[events.size() - 2].second["running"], false);
}

TEST_F(Service, TheChangeMarkIsMillisecondsWhileTheHookIsOn) {
    // The mark is written only while the hook is on, so it is switched on before the job starts.
    ASSERT_TRUE(service->system(false)->set_auto_apply(true, "1700000000").has_value());
    ASSERT_TRUE(service->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt, install_go()).has_value());
    finished();
    std::ifstream in(bl_runtimes::hook::shell_dir(home.probe()) / "changed");
    std::string mark((std::istreambuf_iterator<char>(in)), {});
    // Thirteen digits are milliseconds, where seconds would give ten. The match covers the whole
    // file, so a trailing newline would fail it too.
    EXPECT_TRUE(std::regex_match(mark, std::regex("[0-9]{13}"))) << mark;
}

TEST_F(Service, AFailingFirstCommandStopsTheJob) {
    auto marker = home.root() / "second-ran";
    // The failing command prints a line before it exits with 3, and that line, not the exit code,
    // becomes the job's error. The second command's file would show that the job went on.
    std::vector<bl_runtimes::run::Cmd> cmds{bl_runtimes::run::Cmd("sh", {"-c", "echo broken tool; exit 3"}),
                                            bl_runtimes::run::Cmd("touch", {marker.string()})};
    ASSERT_TRUE(service->run_job(recorder.emit(), "go", "upgrade", "1.23.0", "1.22.5", cmds).has_value());
    auto job = finished();
    EXPECT_FALSE(job.running);
    EXPECT_EQ(job.error, "broken tool");
    EXPECT_FALSE(job.cancelled);
    EXPECT_EQ(job.from, "1.22.5");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(Json(job)["percent"], nullptr) << "a failed job keeps the last figure, none here";
}

TEST_F(Service, ACancelDuringACommandEndsTheJobWithoutTheNext) {
    auto marker = home.root() / "second-ran";
    // The two lines set a figure and then a text, and the sleep keeps the command running when the
    // cancel arrives.
    std::vector<bl_runtimes::run::Cmd> cmds{bl_runtimes::run::Cmd("sh", {"-c", "echo 12%; echo started; sleep 30"}),
                                            bl_runtimes::run::Cmd("touch", {marker.string()})};
    ASSERT_TRUE(service->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt, cmds).has_value());
    // Lines are taken in order, so once "started" is visible the 12% before it has been recorded.
    ASSERT_TRUE(eventually([&] { return service->job()->line == "started"; }));
    service->cancel();
    auto job = finished();
    EXPECT_TRUE(job.cancelled);
    // A cancel is reported by its own flag and is not an error, although the command was cut
    // short.
    EXPECT_EQ(job.error, std::nullopt);
    EXPECT_EQ(job.percent, 12.0f) << "a cancelled job keeps its last figure";
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Service, ACancelBetweenCommandsRunsNoFurtherCommand) {
    // The body waits until the test has cancelled: the cancel falls after acceptance and before any command.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::thread body_thread;
    Seams seams;
    // Returning nullopt tells the service that the thread was started; a text would be the reason
    // for a refusal.
    seams.start_thread = [&](std::function<void()> body) -> std::optional<std::string> {
        body_thread = std::thread([&, body = std::move(body)] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return go; });
            // Released before the job's body runs, as the lock only guards the "go" flag.
            lock.unlock();
            body();
        });
        return std::nullopt;
    };
    make(std::move(seams));
    service->cancel();  // before any job: forgotten when the next is accepted
    auto marker = home.root() / "ran";
    ASSERT_TRUE(service
                    ->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt,
                              {bl_runtimes::run::Cmd("touch", {marker.string()})})
                    .has_value());
    // This cancel falls after the acceptance, so it has to hold until the body starts and finds
    // it.
    service->cancel();
    {
        // Set under the lock, so the change cannot slip between the waiting thread's check and its
        // sleep, which would lose the wake-up.
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    // After the join the whole body has run, so the state can be read without polling.
    body_thread.join();
    auto job = *service->job();
    EXPECT_TRUE(job.cancelled);
    EXPECT_FALSE(fs::exists(marker));
}

// A job accepted in the moment after the last one finished, before that one's thread let go of its cancel
// scope: the new job's cancel still holds until its commands begin.
TEST_F(Service, AJobAcceptedAsTheLastOneEndsKeepsItsCancel) {
    // Collects the bodies instead of starting threads. The test then runs them itself, one after
    // the other, which fixes an order that real threads would only hit by chance.
    std::vector<std::function<void()>> bodies;
    Seams seams;
    seams.start_thread = [&](std::function<void()> body) -> std::optional<std::string> {
        bodies.push_back(std::move(body));
        return std::nullopt;
    };
    make(std::move(seams));
    const auto marker = home.root() / "ran";
    bool accepted = false;
    // The first job's final event is the earliest moment a page can start the next one.
    Emit accept_next = [&](std::string_view event, const Json&) {
        // The job's other events pass through without effect, and the flag keeps a second job from
        // being accepted twice.
        if (event != "runtimes://changed" || accepted) return;
        accepted = service
                       ->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt,
                                 {bl_runtimes::run::Cmd("touch", {marker.string()})})
                       .has_value();
    };
    ASSERT_TRUE(
        service->run_job(accept_next, "node", "install", "22.1.0", std::nullopt, {bl_runtimes::run::Cmd("true")})
            .has_value());
    ASSERT_EQ(bodies.size(), 1u);
    bodies[0]();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(bodies.size(), 2u);
    // The first body has returned by now, and the second has not begun. The end of the first job
    // must not have swept away the cancel meant for the second.
    service->cancel();
    bodies[1]();
    auto job = *service->job();
    EXPECT_EQ(job.lang, "go");
    EXPECT_TRUE(job.cancelled);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Service, ACancelBeforeAJobIsForgotten) {
    service->cancel();
    ASSERT_TRUE(service->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt, install_go()).has_value());
    auto job = finished();
    EXPECT_FALSE(job.cancelled);
    EXPECT_EQ(job.percent, 100.0f);
}

TEST_F(Service, ASecondJobIsRefusedWhileOneRuns) {
    // Keeps the first job running until the file is removed, so the second request is sure to meet
    // it.
    bl_runtimes::testing::write_file(fs::path(std::getenv("BL_FAKE_DIR")) / "hold", "");
    ASSERT_TRUE(service->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt, install_go()).has_value());
    ASSERT_TRUE(eventually([&] { return !service->job()->line.empty(); }));
    const auto before = Json(*service->job()).dump();
    const auto sent = recorder.copy().size();
    auto second = service->run_job(recorder.emit(), "node", "install", "22.1.0", std::nullopt,
                                   {bl_runtimes::run::Cmd("true")});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, bl_runtimes::Error::Kind::Invalid);
    EXPECT_EQ(second.error().message(), "another version change is still running");
    EXPECT_EQ(Json(*service->job()).dump(), before);
    EXPECT_EQ(recorder.copy().size(), sent) << "a refused job sends nothing";
    fs::remove(fs::path(std::getenv("BL_FAKE_DIR")) / "hold");
    EXPECT_EQ(finished().lang, "go");
}

TEST_F(Service, AJobThatCannotRunEndsFinishedAndTheNextIsAccepted) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"thread refused",
         [&] {
             Seams seams;
             // The body is dropped without being run, yet the job must still end as finished, with
             // this text as its error and a "changed" event.
             seams.start_thread = [](std::function<void()>) -> std::optional<std::string> {
                 return "Resource temporarily unavailable";
             };
             make(std::move(seams));
         },
         "Resource temporarily unavailable"},
        {"rescan throws",
         [&] {
             make({});
             // Lets the first detection succeed before the hook starts to throw, so that the
             // failure falls into the rescan at the job's end.
             service->system(false);
             before_detect = [] { throw std::runtime_error("probe broke"); };
         },
         "probe broke"},
    };
    for (const auto& c : cases) {
        // Cleared before arranging, because the second case detects once while it sets up and must
        // not meet a throwing hook there.
        before_detect = nullptr;
        // A "changed" event from the case before would end the wait below at once.
        recorder.events.clear();
        c.arrange();
        auto started = service->run_job(recorder.emit(), "go", "install", "1.22.5", std::nullopt,
                                        {bl_runtimes::run::Cmd("true")});
        ASSERT_TRUE(eventually([&] { return recorder.saw_changed(); })) << c.name;
        auto job = *service->job();
        EXPECT_FALSE(job.running) << c.name;
        ASSERT_TRUE(job.error.has_value()) << c.name;
        EXPECT_NE(job.error->find(c.error), std::string::npos) << c.name << ": " << *job.error;
        if (c.name == "thread refused") {
            EXPECT_FALSE(started.has_value());
        }
        before_detect = nullptr;
        Seams plain;
        make(std::move(plain));
    }
}

TEST_F(Service, AForcedScanDetectsAgainFromThreeWholeSeconds) {
    service->system(false);
    ASSERT_EQ(detections, 1);
    struct Case {
        std::int64_t at_ms;
        bool force;
        int detections;
    };
    // The counts are totals, and the age is measured from the last detection. The first was at 0,
    // so 2999 is too early and 3000 detects; the next is due at 6000, so 5999 (2999 later) is
    // refused. Without force, 3000 changes nothing.
    const Case cases[] = {{2999, true, 1}, {2900, false, 1}, {3000, false, 1},
                          {3000, true, 2}, {5999, true, 2},  {6000, true, 3}};
    for (const auto& c : cases) {
        clock.ms = c.at_ms;
        service->system(c.force);
        EXPECT_EQ(detections, c.detections) << c.at_ms << (c.force ? " forced" : "");
    }
}

TEST_F(Service, ADetectionNeverReplacesOneBegunAfterIt) {
    // The first detection reads the disk before the install; the second after it, and finishes first.
    std::mutex m;
    std::condition_variable cv;
    bool second_done = false;
    std::atomic<int> calls{0};
    before_detect = [&] {
        // Only the first detection waits here, so the second rescan can finish while the first is
        // still held.
        if (++calls != 1) return;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return second_done; });
    };
    auto old_home = System::from_probe(home.probe());  // nothing of go yet
    std::thread early([&] { service->rescan(); });
    // The counter shows that the first detection has begun before the second is asked for; without
    // this wait the two could start in either order.
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    bl_runtimes::testing::write_file(home.home() / ".local/share/mise/installs/go/1.22.5/bin/go", "x");
    service->rescan();
    {
        std::lock_guard lock(m);
        second_done = true;
    }
    cv.notify_all();
    early.join();
    EXPECT_TRUE(installed("go", "1.22.5"));
}

TEST_F(Service, AStaleListKeepsItsFetchAndTheNextCallFetchesAgain) {
    home.answer("mise-ls-remote-go", "1.22.5\n1.21.0\n");
    auto first = service->available("go");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_FALSE(first->stale);
    ASSERT_EQ(first->versions.size(), 2u);
    home.clear_calls();
    // 3599 seconds, one short of an hour. At exactly 3600 seconds, below, the list counts as
    // expired.
    clock.ms = 3599'000;
    EXPECT_TRUE(service->available("go").has_value());
    EXPECT_TRUE(home.calls_of("mise").empty()) << "a list younger than an hour is not fetched again";

    home.answer("mise-ls-remote-go", "network down\n", 1);
    clock.ms = 3600'000;
    auto stale = service->available("go");
    ASSERT_TRUE(stale.has_value());
    EXPECT_TRUE(stale->stale);
    EXPECT_EQ(stale->fetched_at, first->fetched_at);
    EXPECT_EQ(stale->versions.size(), 2u);
    // Emptied so that the single call counted below belongs to the next request alone.
    home.clear_calls();
    EXPECT_TRUE(service->available("go")->stale);
    EXPECT_EQ(home.calls_of("mise").size(), 1u) << "a stale answer is not cached";

    // This language has no earlier list to fall back on, so the result is an error and not a stale
    // answer.
    auto never = service->available("cobol");
    EXPECT_FALSE(never.has_value());
}

// A line without letters leaves the shown text as it was, but its figure still counts: "####
// 100.0%" sets 100 and keeps "before". "Downloading 12%" sets both.
TEST(ProgressRule, LinesAndFigures) {
    struct Case {
        std::string line;
        std::string kept;
        std::optional<float> percent;
    };
    const std::string long_line = std::string(300, 'x');
    std::string wide;
    // Each "é" takes two bytes in UTF-8, so the limit of 200 is shown to count characters: 600
    // bytes are cut to 400, and no character is split.
    for (int i = 0; i < 300; ++i) wide += "é";
    std::string wide200;
    for (int i = 0; i < 200; ++i) wide200 += "é";
    const Case cases[] = {
        {"45.3%", "before", 45.3f},
        {"#### 100.0%", "before", 100.0f},
        {"", "before", std::nullopt},
        {"-=> ..", "before", std::nullopt},
        {"Downloading 12%", "Downloading 12%", 12.0f},
        {long_line, std::string(200, 'x'), std::nullopt},
        {wide, wide200, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new job for each case, so a figure from an earlier line cannot pass for this one's.
        JobState job;
        job.line = "before";
        take_line(job, c.line);
        EXPECT_EQ(job.line, c.kept) << c.line;
        EXPECT_EQ(job.percent, c.percent) << c.line;
    }
}

TEST(ProgressRule, PercentInItsShortestForm) {
    struct Case {
        float value;
        std::string json;
    };
    // The text is the shortest that reads back as the same float. Widened to double, 45.6f would
    // print as 45.599998474121094. Infinity and NaN have no JSON number, so they become null.
    const Case cases[] = {{45.6f, "45.6"},
                          {100.0f, "100.0"},
                          {0.1f, "0.1"},
                          {1.0f / 3.0f, "0.33333334"},
                          {std::numeric_limits<float>::infinity(), "null"},
                          {std::nanf(""), "null"}};
    for (const auto& c : cases) {
        EXPECT_EQ(percent_json(c.value).dump(), c.json) << c.value;
        JobState job;
        job.percent = c.value;
        // The conversion of a whole job must give the same text as the helper called directly.
        EXPECT_EQ(Json(job)["percent"].dump(), c.json);
    }
}

}  // namespace
