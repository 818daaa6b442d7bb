// Real web views under a private X server: a test page talks to the core through the bridge.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "framework/app.hpp"
#include "framework/loop_sources.hpp"
#include "framework/testing.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/processes.hpp"

namespace {

using framework::Json;

#define EXPECT_JSON(actual, expected) EXPECT_EQ(framework::testing::unordered(actual), nlohmann::json::parse(expected))

// Bytes that are not UTF-8, in a text mostly ASCII or mostly not.
std::string broken_text(bool wide) {
    std::string text = "a\xff b \xed\xa0\x80 ";
    for (int i = 0; i < 100; ++i) text += wide ? "\xe6\xbc\xa2" : "x";
    return text;
}

// The test page's host with the commands the scenarios call.
struct Host : framework::testing::PageHost {
    explicit Host(const std::filesystem::path& dir) : PageHost(dir) {
        extra = [this](framework::Call& call) {
            if (call.cmd == "fast") {
                call.reply.ok("fast");
            } else if (call.cmd == "slow" || call.cmd == "slow_short") {
                auto pause = std::chrono::milliseconds(call.cmd == "slow" ? 500 : 20);
                app().runtime().spawn([pause, reply = std::move(call.reply)]() mutable {
                    auto r = framework::Runtime::current()->blocking([pause] {
                        std::this_thread::sleep_for(pause);
                        return std::string("slow");
                    });
                    reply.ok(*r);
                });
            } else if (call.cmd == "nap") {
                // Work that waits on the main thread, as a slow disk or a held lock would make it.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                call.reply.ok("rested");
            } else if (call.cmd == "broken") {
                call.reply.ok(broken_text(call.args.value("wide", false)));
            } else if (call.cmd == "echo") {
                if (call.args_error.empty()) call.reply.ok(call.args);
                else call.reply.fail("unread: " + call.args_error);
            } else {
                return false;
            }
            return true;
        };
    }
};

TEST(WebView, PoolCommandDoesNotBlockMainThreadCommand) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    auto outcome = host.scenario("main", "race");
    EXPECT_JSON(outcome["order"], R"(["fast","slow"])");
    EXPECT_JSON(outcome["slow"], R"({"ok":true,"value":"slow"})");
    EXPECT_JSON(outcome["fast"], R"({"ok":true,"value":"fast"})");
}

TEST(WebView, EveryCallGetsItsReply) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    auto outcome = host.scenario("main", "many");
    EXPECT_EQ(outcome["count"], 20);
    EXPECT_EQ(outcome["allOk"], true);
    EXPECT_EQ(host.calls["fast"], 10);
    EXPECT_EQ(host.calls["slow_short"], 10);
}

TEST(WebView, BridgeRepliesAndCspBlocksInlineScript) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    auto outcome = host.scenario("main", "probe");
    EXPECT_EQ(outcome["inlineRan"], false);
    EXPECT_EQ(host.calls.count("inline_ran"), 0u);
    EXPECT_EQ(outcome["label"], "main");
    EXPECT_JSON(outcome["unknown"], R"({"ok":false,"error":"Command no_such_command not found"})");
    EXPECT_JSON(outcome["visible"], R"({"ok":true,"value":false})");
    EXPECT_JSON(outcome["echo"], R"({"ok":true,"value":{"text":"a\"b"}})");
    EXPECT_JSON(outcome["noArgs"], R"({"ok":true,"value":{}})");
}

// What a hostile page sends is refused as what it is: an unknown name, or arguments that cannot be taken, never
// an empty object nor the command named by a part of the name.
TEST(WebView, HostileMessagesAreRefusedAsWhatTheyAre) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    auto outcome = host.scenario("main", "hostile");
    const std::pair<const char*, const char*> cases[] = {
        {"deep", R"({"ok":false,"error":"unread: the arguments nest deeper than 64 levels"})"},
        {"tooDeep", R"({"ok":false,"error":"unread: the arguments nest deeper than 64 levels"})"},
        {"cyclic", R"({"ok":false,"error":"unread: the arguments cannot be written as JSON"})"},
        {"loneSurrogate", R"({"ok":false,"error":"unread: the arguments hold text that is not valid Unicode"})"},
        {"surrogateName", R"({"ok":false,"error":"Command echo\\ud800xyz not found"})"},
    };
    for (const auto& [key, reply] : cases) EXPECT_JSON(outcome[key], reply) << key;
    EXPECT_EQ(outcome["deepest"], true);
    // Five of the calls reach the handler as "echo"; the sixth, named by its first part, must not.
    EXPECT_EQ(host.calls["echo"], 5);
}

// Replies and events reach the page as the strings they hold, whichever form their text travels in.
TEST(WebView, RepliesAndEventsKeepEveryCharacter) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    auto outcome = host.scenario("main", "texts");
    EXPECT_EQ(outcome["ascii"], true);
    EXPECT_EQ(outcome["wide"], true);
    // What is not UTF-8 reaches the page replaced, as the core's own JSON writer replaces it.
    for (bool wide : {false, true}) {
        const auto replaced = Json::parse(Json(broken_text(wide)).dump(-1, ' ', false, Json::error_handler_t::replace));
        EXPECT_JSON(outcome["broken"][wide ? 1 : 0], Json({{"ok", true}, {"value", replaced}}).dump()) << wide;
    }

    const std::vector<std::string> texts = {"\xe2\x80\xa8 \xe2\x80\xa9",    "\"quoted\" \\ back\\slash",
                                            std::string("nul \0 end", 9),   "\x01\x1f\x7f",
                                            "caf\xc3\xa9 \xf0\x9f\x98\x80", "</script>"};
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xe6\xbc\xa2";
    const Json sent[] = {{{"texts", texts}, {"pad", std::string(200, 'x')}}, {{"texts", texts}, {"pad", wide}}};
    for (const auto& payload : sent) ASSERT_TRUE(host.app().emit("main", "test://texts", payload).has_value());
    auto received = host.scenario("main", "events")["received"];
    std::vector<Json> payloads;
    for (const auto& event : received)
        if (event["name"] == "test://texts") payloads.push_back(event["payload"]);
    ASSERT_EQ(payloads.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_JSON(payloads[i], sent[i].dump()) << i;
}

TEST(WebView, EventReachesOnlyItsWindowAndWaitsForThePage) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("a");
    host.open("b");
    // Sent before either page has loaded: the framework holds it until the page of "a" is ready.
    ASSERT_TRUE(host.app().emit("a", "test://ping", Json::parse(R"({"n":1,"text":"</script>'\""})")).has_value());
    host.app().emit_all("test://all", nullptr);
    EXPECT_FALSE(host.app().emit("nowhere", "test://ping", nullptr).has_value());

    auto a = host.scenario("a", "events")["received"];
    auto b = host.scenario("b", "events")["received"];
    EXPECT_JSON(a[0], R"({"name":"test://ping","payload":{"n":1,"text":"</script>'\""}})");
    EXPECT_JSON(a[1], R"({"name":"test://all","payload":null})");
    EXPECT_JSON(b[0], R"({"name":"test://all","payload":null})");
    for (const auto& e : b) EXPECT_NE(e["name"], "test://ping");
    EXPECT_EQ(host.ready["a"], "a");
    EXPECT_EQ(host.ready["b"], "b");
}

TEST(WebView, AWindowShownBeforeItsPageHasLoadedAppearsWithItsPage) {
    support::TempDir dir;
    Host host(dir.path());
    auto* main = host.open("main");
    ASSERT_TRUE(main->show().has_value());
    EXPECT_FALSE(main->is_visible().value_or(true));
    ASSERT_TRUE(framework::testing::pump_until([&] { return main->is_visible().value_or(false); }));
    // Shown and hidden again before the load: it stays hidden.
    auto* other = host.open("other");
    ASSERT_TRUE(other->show().has_value());
    ASSERT_TRUE(other->hide().has_value());
    ASSERT_TRUE(framework::testing::pump_until([&] { return host.ready.contains("other"); }));
    host.scenario("other", "events");
    EXPECT_FALSE(other->is_visible().value_or(true));
}

TEST(WebView, APageLeftForTheFirstShowLoadsThenAndHearsWhatIsSentFromThen) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    auto* popup = host.open(framework::WindowConfig{.label = "popup",
                                                    .title = "popup",
                                                    .width = 300,
                                                    .height = 200,
                                                    .page_load = framework::PageLoad::OnFirstShow});
    ASSERT_TRUE(host.app().emit("popup", "test://ping", "before the show").has_value());
    // The main page runs in the web process the popup's page would share: had the popup's been asked for at
    // start, it would have come with it.
    ASSERT_TRUE(framework::testing::pump_until([&] { return host.ready.contains("main"); }));
    host.scenario("main", "events");
    EXPECT_FALSE(host.ready.contains("popup"));
    EXPECT_FALSE(popup->is_visible().value_or(true));

    ASSERT_TRUE(popup->show().has_value());
    ASSERT_TRUE(host.app().emit("popup", "test://ping", "with the show").has_value());
    ASSERT_TRUE(framework::testing::pump_until([&] { return popup->is_visible().value_or(false); }));
    EXPECT_EQ(host.ready["popup"], "popup");
    auto received = host.scenario("popup", "events")["received"];
    ASSERT_FALSE(received.empty());
    EXPECT_JSON(received[0], R"({"name":"test://ping","payload":"with the show"})");
}

TEST(WebView, AnIdlePageLoadsUnshownOnceTheStartPageHasWhileAFirstShowPageWaitsForItsShow) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    auto* popup = host.open(framework::WindowConfig{
        .label = "popup", .title = "popup", .width = 300, .height = 200, .page_load = framework::PageLoad::WhenIdle});
    host.open(framework::WindowConfig{.label = "later",
                                      .title = "later",
                                      .width = 300,
                                      .height = 200,
                                      .page_load = framework::PageLoad::OnFirstShow});
    ASSERT_TRUE(framework::testing::pump_until([&] { return host.ready.contains("main"); }));
    // The start page has not finished yet, or only just: the idle one is asked for seconds after it.
    EXPECT_FALSE(host.ready.contains("popup"));

    ASSERT_TRUE(framework::testing::pump_until([&] { return host.ready.contains("popup"); }, std::chrono::seconds(30)));
    EXPECT_FALSE(popup->is_visible().value_or(true));
    // A round trip through the popup's page gives a page asked for with it the time to start too.
    host.scenario("popup", "events");
    EXPECT_FALSE(host.ready.contains("later"));
}

TEST(WebView, NavigationAndNewWindowsAreRefused) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    host.scenario("main", "navigate");
    // The same document still answers, with the events it saw before the attempt.
    auto received = host.scenario("main", "events")["received"];
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0]["payload"]["what"], "navigate");
    EXPECT_EQ(host.app().windows().size(), 1u);
    EXPECT_EQ(host.ready.size(), 1u);
}

// The application's own files reach its pages beside the bundle's, under their prefix alone, kept by the pages for
// good; what the application does not answer is not found.
TEST(WebView, TheApplicationsFilesAreServedBesideTheBundle) {
    support::TempDir dir;
    Host host(dir.path());
    std::vector<std::string> asked;
    host.app().serve("made", [&asked](std::string_view rest) -> std::optional<framework::App::PageFile> {
        asked.emplace_back(rest);
        if (rest != "7/a b") return std::nullopt;
        return framework::App::PageFile{{'s', 'e', 'v', 'e', 'n'}, "text/plain"};
    });
    host.open("main");
    auto outcome = host.scenario("main", "made");
    EXPECT_JSON(outcome["found"], R"({"type":"text/plain","cache":"max-age=31536000, immutable","body":"seven"})");
    EXPECT_JSON(outcome["missing"], R"({"failed":true})");
    EXPECT_EQ(outcome["bundle"]["type"], "text/javascript");
    EXPECT_EQ(outcome["bundle"]["cache"], nullptr);
    EXPECT_JSON(outcome["bare"], R"({"failed":true})");
    EXPECT_EQ(asked, (std::vector<std::string>{"7/a b", "none"}));
}

// Whether a file under `folder` holds `text`, as UTF-8 or as the UTF-16 the web view's storage keeps values in.
bool folder_holds(const std::filesystem::path& folder, std::string_view text) {
    std::string wide;
    for (char c : text) wide += {c, '\0'};
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        auto bytes = support::fs::read_file(it->path(), 64 << 20);
        if (bytes && (bytes->find(text) != std::string::npos || bytes->find(wide) != std::string::npos)) return true;
    }
    return false;
}

TEST(WebView, LocalStorageSurvivesARestart) {
    support::TempDir dir;
    {
        Host first(dir.path());
        first.open("main");
        EXPECT_EQ(first.scenario("main", "store")["stored"], "across restarts");
        // The page's write reaches the disk through WebKit's network process a moment after the page has it; an
        // application that goes before then may lose it, as the one of a quit just after a write may.
        EXPECT_TRUE(framework::testing::pump_until([&] { return folder_holds(dir / "webview", "across restarts"); },
                                                   std::chrono::seconds(30)))
            << "what the page stored never reached the data folder";
    }
    Host second(dir.path());
    second.open("main");
    EXPECT_EQ(second.scenario("main", "load")["kept"], "across restarts");
}

// A page may still call while the application goes; what would run its calls is already gone by then.
TEST(WebView, CallsWhileTheApplicationGoesReachNoHandler) {
    support::TempDir dir;
    auto host = std::make_unique<Host>(dir.path());
    bool going = false;
    int late = 0;
    host->extra = [&, own = host->extra](framework::Call& call) {
        if (!going) return own(call);
        ++late;
        call.reply.fail("late");
        return true;
    };
    host->open("main");
    ASSERT_TRUE(host->app().emit("main", "test://go", Json{{"what", "endless"}}).has_value());
    ASSERT_TRUE(framework::testing::pump_until([&] { return host->calls["fast"] >= 1000; }));
    // Work under way holds the teardown a moment while the page goes on calling.
    std::atomic<bool> started = false;
    host->app().runtime().spawn([&started] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    ASSERT_TRUE(framework::testing::pump_until([&] { return started.load(); }));
    going = true;
    host.reset();
    EXPECT_EQ(late, 0);
}

// The web processes this process started, by the name WebKit gives them.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    for (const auto& [pid, name] : support::testing::children_of(getpid()))
        if (name.starts_with("WebKitWebProces")) out.push_back(pid);
    return out;
}

// What the framework logs while the test runs, as written.
struct LogRing {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    LogRing() {
        ring->set_pattern("%l %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", ring));
    }
    ~LogRing() { spdlog::set_default_logger(previous); }
    int count(std::string_view text) {
        int n = 0;
        for (const auto& line : ring->last_formatted()) n += line.find(text) != std::string::npos;
        return n;
    }
};

// A command that holds the main loop is named in the watchdog's line with how long it held it; a page that loaded
// long before is no excuse, and a quick turn after it is not logged.
TEST(WebView, AMainThreadCommandThatHoldsTheLoopIsLoggedByName) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    ASSERT_TRUE(support::log::set_filter("info,framework::loop=debug"));
    LogRing log;
    spdlog::default_logger()->set_level(spdlog::level::trace);
    auto outcome = host.scenario("main", "nap");
    EXPECT_JSON(outcome["nap"], R"({"ok":true,"value":"rested"})");
    ASSERT_TRUE(framework::testing::pump_until([&] { return log.count("a turn of the main loop held it") > 0; }));
    support::log::set_filter("info");
    std::vector<std::string> held;
    for (const auto& line : log.ring->last_formatted())
        if (line.find("a turn of the main loop held it") != std::string::npos) held.push_back(line);
    ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(held);
    EXPECT_NE(held[0].find("ran=\"command nap\""), std::string::npos) << held[0];
    EXPECT_NE(held[0].find("first_load=no"), std::string::npos) << held[0];
    const auto at = held[0].find("ms=");
    ASSERT_NE(at, std::string::npos) << held[0];
    EXPECT_GE(std::stoi(held[0].substr(at + 3)), 300) << held[0];
    // It slept: the clock counts the turn, the main thread's own work in it was slight.
    const auto cpu = held[0].find("cpu_ms=");
    ASSERT_NE(cpu, std::string::npos) << held[0];
    EXPECT_LT(std::stoi(held[0].substr(cpu + 7)), 100) << held[0];
}

// A timer or a signal handler set up through the framework's helpers is named in the watchdog's line by the place
// that set it up; the handler still gets the signal's arguments through the naming.
TEST(WebView, ATimerOrSignalHandlerThatHoldsTheLoopIsNamedByItsPlace) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    ASSERT_TRUE(support::log::set_filter("info,framework::loop=debug"));
    GtkAdjustment* adjustment = gtk_adjustment_new(0, 0, 10, 1, 1, 0);
    g_object_ref_sink(adjustment);
    double seen = -1;
    struct Case {
        std::string ran;
        std::function<void()> start;
    };
    const std::vector<Case> cases = {
        {"timer from framework/tests/webview_test.cpp:",
         [] {
             framework::add_timeout(
                 0,
                 [](gpointer) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(150));
                     return gboolean(G_SOURCE_REMOVE);
                 },
                 nullptr);
         }},
        {"signal value-changed from framework/tests/webview_test.cpp:",
         [&] {
             framework::connect_signal(adjustment, "value-changed", G_CALLBACK(+[](GtkAdjustment* a, double* seen) {
                                           *seen = gtk_adjustment_get_value(a);
                                           std::this_thread::sleep_for(std::chrono::milliseconds(150));
                                       }),
                                       &seen);
             // Emitted from work that names nothing itself.
             g_idle_add(
                 [](gpointer a) {
                     gtk_adjustment_set_value(static_cast<GtkAdjustment*>(a), 5);
                     return gboolean(G_SOURCE_REMOVE);
                 },
                 adjustment);
         }},
    };
    for (const auto& c : cases) {
        LogRing log;
        spdlog::default_logger()->set_level(spdlog::level::trace);
        c.start();
        ASSERT_TRUE(framework::testing::pump_until([&] { return log.count("a turn of the main loop held it") > 0; }))
            << c.ran;
        EXPECT_EQ(log.count("ran=\"" + c.ran), 1) << ::testing::PrintToString(log.ring->last_formatted());
    }
    support::log::set_filter("info");
    EXPECT_EQ(seen, 5);
    g_object_unref(adjustment);
}

// A web process killed under its pages (as one that crashes, or that a loaded machine loses at its start) takes the
// pages with it: each view loads its page again, which starts afresh, and the events sent meanwhile reach it.
TEST(WebView, PagesComeBackWhenTheirWebProcessDies) {
    support::TempDir dir;
    Host host(dir.path());
    std::vector<std::string> reloaded;
    host.app().set_window_event_hook([&](framework::Window& w, framework::WindowEvent e) {
        if (e == framework::WindowEvent::PageReloaded) reloaded.push_back(w.label());
    });
    host.open("a");
    host.open("b");  // in the web process of "a"
    host.scenario("a", "events");
    host.scenario("b", "events");
    // On a loaded machine WebKit can let a page go at its first load, which is then loaded again: the counts of
    // this test start once both pages run.
    const int ready = host.calls["ready"];
    ASSERT_GE(ready, 2);
    reloaded.clear();
    auto killed = web_processes();
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(kill(killed[0], SIGKILL), 0);
    ASSERT_TRUE(host.app().emit("a", "test://ping", 1).has_value());

    EXPECT_EQ(host.scenario("a", "roundtrip")["calls"], 1000);
    auto received = host.scenario("a", "events")["received"];
    ASSERT_EQ(received.size(), 3u) << received.dump();
    EXPECT_EQ(received[0]["name"], "test://ping");
    EXPECT_EQ(host.scenario("b", "events")["received"].size(), 1u);
    EXPECT_EQ(host.calls["ready"], ready + 2);
    std::ranges::sort(reloaded);
    EXPECT_EQ(reloaded, (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(web_processes(), killed);
}

// The payloads of the pings among what a page received.
std::vector<Json> pings(const Json& received) {
    std::vector<Json> out;
    for (const auto& event : received)
        if (event["name"] == "test://ping") out.push_back(event["payload"]);
    return out;
}

TEST(WebView, APageThatNamesTheEventsItListensForIsSentThoseAlone) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("a");
    host.open("b");  // in the web process of "a"
    host.scenario("a", "events");
    host.scenario("b", "events");

    // Sent the moment the page's call has returned, with the answer to it maybe still on its way.
    host.scenario("a", "listen test://go test://ping");
    ASSERT_TRUE(host.app().emit("a", "test://ping", 1).has_value());
    host.scenario("b", "listen test://go");
    host.app().emit_all("test://ping", 2);
    host.scenario("a", "listen test://go");
    ASSERT_TRUE(host.app().emit("a", "test://ping", 3).has_value());
    // Events go in order, so a ping still due would have come before the report.
    EXPECT_EQ(pings(host.scenario("a", "events")["received"]), (std::vector<Json>{1, 2}));
    EXPECT_EQ(pings(host.scenario("b", "events")["received"]), std::vector<Json>{});

    // A page loaded anew has named nothing yet, so it is sent every event, as at the first load.
    const int ready = host.calls["ready"];
    ASSERT_EQ(kill(web_processes().at(0), SIGKILL), 0);
    ASSERT_TRUE(framework::testing::pump_until([&] { return host.calls["ready"] == ready + 2; }));
    ASSERT_TRUE(host.app().emit("b", "test://ping", 4).has_value());
    EXPECT_EQ(pings(host.scenario("b", "events")["received"]), std::vector<Json>{4});
}

WebKitWebView* view_of(const std::string& title) {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (title == gtk_window_get_title(GTK_WINDOW(w->data)))
            view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w->data)));
    g_list_free(windows);
    return view;
}

// A load can end with no page and no failure told: WebKit was seen to let a view's load go on a loaded machine,
// with neither a failed load nor an ended web process signalled. Stopped here as it starts, which ends it as
// cancelled, the view is not left empty: its page is loaded again.
TEST(WebView, AViewWhoseLoadEndsWithoutItsPageLoadsItAgain) {
    support::TempDir dir;
    LogRing log;
    Host host(dir.path());
    host.open("a");
    auto* view = view_of("a");
    ASSERT_TRUE(view);
    int stops = 0;
    auto stop_first = +[](WebKitWebView* view, WebKitLoadEvent event, gpointer stops) {
        if (event == WEBKIT_LOAD_STARTED && (*static_cast<int*>(stops))++ == 0) webkit_web_view_stop_loading(view);
    };
    g_signal_connect(view, "load-changed", G_CALLBACK(stop_first), &stops);
    host.scenario("a", "events");
    g_signal_handlers_disconnect_by_data(view, &stops);
    EXPECT_EQ(stops, 2) << "the page was loaded again";
    EXPECT_EQ(log.count("loading page again window=a why=\"its page went without a word\" attempt=1"), 1);
    EXPECT_EQ(log.count("loading page again"), 1);
}

// A page that cannot be loaded is tried again a few times, then the failure is logged.
TEST(WebView, APageThatCannotLoadIsTriedAgainThenLogged) {
    support::TempDir dir;
    LogRing log;
    Host host(dir.path());
    framework::WindowConfig config;
    config.label = "lost";
    config.page = "missing.html";
    host.open(config);
    ASSERT_TRUE(framework::testing::pump_until([&] { return log.count("page cannot be loaded") == 1; }));
    EXPECT_EQ(log.count("error framework: page cannot be loaded window=lost"), 1);
    EXPECT_EQ(log.count("loading page again"), 5);
    EXPECT_EQ(log.count("page file not found path=/missing.html"), 6);
}

}  // namespace

TEST(WebView, PagesWithoutCompositingStartNoSoftwareRenderer) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    host.scenario("main", "events");
    std::vector<std::string> renderer_threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread that ended since the listing has no name to read any more.
        auto name = support::fs::read_file(task.path() / "comm", 64);
        if (name && name->starts_with("llvmpipe")) renderer_threads.push_back(*name);
    }
    EXPECT_TRUE(renderer_threads.empty()) << renderer_threads.size() << " software renderer threads";
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) EXPECT_EQ(line.find("libGLX_mesa"), std::string::npos) << line;
}
