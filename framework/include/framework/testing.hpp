#pragma once
// Helpers for tests that drive real windows and pages (library framework_testing, never linked into the program).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace framework::testing {

// The first call re-runs the whole test process under scripts/with-xvfb (its own X server and session bus,
// removed when the process ends), with the same arguments. Under with-xvfb it returns at once. Call it first
// thing in every test that needs a display.
void ensure_display();

// Turns the main loop until done() holds; false if it still does not after `limit` (by default 30 s: a broken
// test, not a slow one).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// An application whose windows show the framework's test page (framework/tests/page). The page reports through
// the commands "ready" and "report"; any other call goes to `extra`, which returns false to decline it.
//
// The page answers the event "test://go" with a scenario name by running it and sending "report":
//   "race"   a 500 ms pool command "slow" against the main-thread command "fast";
//   "many"   twenty calls of "slow_short" and "fast" at once;
//   "probe"  what the bridge answers to a few calls, and whether an inline script ran;
//   "roundtrip" a thousand calls of "fast", one after the other;
//   "events" every event the page received so far, in order;
//   "navigate", "store", "load"  an attempt to leave the page; writing and reading local storage.
class PageHost {
public:
    explicit PageHost(const std::filesystem::path& data_dir, bool shared_web_process = true);

    App& app() { return *app_; }
    Window* open(const WindowConfig& config);
    Window* open(const std::string& label);
    // Sends "test://go" to the window's page and waits for its report.
    support::json::Json scenario(const std::string& label, const std::string& what);

    std::function<bool(Call&)> extra;
    std::map<std::string, int> calls;          // command name -> calls seen
    std::map<std::string, std::string> ready;  // label -> the label its page saw

private:
    std::unique_ptr<App> app_;
    std::map<std::string, support::json::Json> reports_;
};

}  // namespace framework::testing
