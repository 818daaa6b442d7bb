// Real web views under a private X server: a test page talks to the core through the bridge.
#include <chrono>
#include <map>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework/testing.hpp"
#include "support/temp_dir.hpp"

namespace {

using framework::App;
using framework::Json;

constexpr auto csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

framework::AppConfig test_config(const std::filesystem::path& data_dir) {
    framework::AppConfig c;
    c.identifier = "dev.brimlatch.test";
    c.resource_prefix = "/test/framework";
    c.csp = csp;
    c.data_dir = data_dir;
    return c;
}

framework::WindowConfig window_config(std::string label) {
    framework::WindowConfig w;
    w.label = std::move(label);
    w.title = "test";
    w.width = 300;
    w.height = 200;
    return w;
}

// Key order of the page's objects is the script engine's; compare as unordered JSON.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }
#define EXPECT_JSON(actual, expected) EXPECT_EQ(plain(actual), nlohmann::json::parse(expected))

// Turns the loop until the condition holds. The deadline only stops a broken test from hanging.
bool pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// The test's side of the bridge: a few commands, a record of every call and of what each page reported.
struct Host {
    std::unique_ptr<App> app;
    std::map<std::string, int> calls;                // command name -> number of calls
    std::map<std::string, std::string> ready;        // label -> label the page saw
    std::map<std::string, Json> reports;             // "<label>/<scenario>" -> outcome

    explicit Host(const std::filesystem::path& dir, bool shared = true) {
        framework::testing::ensure_display();
        auto config = test_config(dir);
        config.shared_web_process = shared;
        auto made = App::create(std::move(config));
        if (!made) throw std::runtime_error(made.error().message());
        app = std::move(*made);
        app->set_command_handler([this](framework::Call& call) { return handle(call); });
    }

    bool handle(framework::Call& call) {
        ++calls[call.cmd];
        if (call.cmd == "ready") {
            ready[call.label] = call.args.value("label", "");
            call.reply.ok(nullptr);
        } else if (call.cmd == "report") {
            reports[call.label + "/" + call.args.at("what").get<std::string>()] = call.args.at("outcome");
            call.reply.ok(nullptr);
        } else if (call.cmd == "fast") {
            call.reply.ok("fast");
        } else if (call.cmd == "slow" || call.cmd == "slow_short") {
            auto pause = std::chrono::milliseconds(call.cmd == "slow" ? 500 : 20);
            app->runtime().spawn([this, pause, reply = std::move(call.reply)]() mutable {
                auto r = app->runtime().blocking([pause] {
                    std::this_thread::sleep_for(pause);
                    return std::string("slow");
                });
                reply.ok(*r);
            });
        } else if (call.cmd == "echo") {
            call.reply.ok(call.args);
        } else {
            return false;
        }
        return true;
    }

    framework::Window* open(const std::string& label) {
        auto w = app->create_window(window_config(label));
        if (!w) throw std::runtime_error(w.error().message());
        return *w;
    }

    Json scenario(const std::string& label, const std::string& what) {
        std::string key = label + "/" + what;
        reports.erase(key);
        EXPECT_TRUE(app->emit(label, "test://go", what).has_value());
        EXPECT_TRUE(pump_until([&] { return reports.contains(key); })) << key;
        return reports.contains(key) ? reports[key] : Json();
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

TEST(WebView, EventReachesOnlyItsWindowAndWaitsForThePage) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("a");
    host.open("b");
    // Sent before either page has loaded: the framework holds it until the page of "a" is ready.
    ASSERT_TRUE(host.app->emit("a", "test://ping", Json::parse(R"({"n":1,"text":"</script>'\""})")).has_value());
    host.app->emit_all("test://all", nullptr);
    EXPECT_FALSE(host.app->emit("nowhere", "test://ping", nullptr).has_value());

    auto a = host.scenario("a", "events")["received"];
    auto b = host.scenario("b", "events")["received"];
    EXPECT_JSON(a[0], R"({"name":"test://ping","payload":{"n":1,"text":"</script>'\""}})");
    EXPECT_JSON(a[1], R"({"name":"test://all","payload":null})");
    EXPECT_JSON(b[0], R"({"name":"test://all","payload":null})");
    for (const auto& e : b) EXPECT_NE(e["name"], "test://ping");
    EXPECT_EQ(host.ready["a"], "a");
    EXPECT_EQ(host.ready["b"], "b");
}

TEST(WebView, NavigationAndNewWindowsAreRefused) {
    support::TempDir dir;
    Host host(dir.path());
    host.open("main");
    host.scenario("main", "navigate");
    // The same document still answers, with the events it saw before the attempt.
    auto received = host.scenario("main", "events")["received"];
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0]["payload"], "navigate");
    EXPECT_EQ(host.app->windows().size(), 1u);
    EXPECT_EQ(host.ready.size(), 1u);
}

TEST(WebView, LocalStorageSurvivesARestart) {
    support::TempDir dir;
    {
        Host first(dir.path());
        first.open("main");
        EXPECT_EQ(first.scenario("main", "store")["stored"], "across restarts");
    }
    Host second(dir.path());
    second.open("main");
    EXPECT_EQ(second.scenario("main", "load")["kept"], "across restarts");
}

}  // namespace
