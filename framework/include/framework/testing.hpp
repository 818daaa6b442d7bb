#pragma once
// Helpers for tests that drive real windows and pages (library framework_testing, never linked into the program).
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "framework/app.hpp"

namespace framework::testing {

// The first call re-runs the whole test process under scripts/with-xvfb (its own X server and session bus,
// removed when the process ends), with the same arguments. Under with-xvfb it returns at once. Call it first
// thing in every test that needs a display.
void ensure_display();

// Turns the main loop until done() holds; false if it still does not after `limit`. The default is long enough
// for a web process to start on a heavily loaded machine (30 s was missed at a load of 40), so that only a broken
// test reaches it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(90));

// Runs xdotool with these arguments to its end (it presses keys as a user would, through XTEST); false with its
// error output on stderr when it failed.
bool xdotool(std::vector<std::string> args);

// Another client of the display: it can hold key combinations itself, as a program that took them first.
class OtherClient {
public:
    OtherClient();
    ~OtherClient();
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    xcb_connection_t* connection() const { return conn_; }
    // The first keycode that gives the keysym, 0 for none.
    xcb_keycode_t keycode(xcb_keysym_t sym);
    // The modifier bit of the row that holds the keysym's key, 0 for none.
    std::uint16_t modifier_of(xcb_keysym_t sym);
    // Super and Alt together, as the keyboard map gives them.
    std::uint16_t super_alt();
    // True when the server let this client take the combination on the root window.
    bool grab(xcb_keycode_t code, std::uint16_t modifiers);
    // Presses the keys in their order through XTEST, as a keyboard would; release() lets them go in reverse order.
    // Sent at once, without waiting for the server.
    void press(std::initializer_list<xcb_keycode_t> keys);
    void release(std::initializer_list<xcb_keycode_t> keys);
    // Waits until the server has handled everything sent so far.
    void sync();
    // Shows a window of its own and gives it the keyboard focus, as the user switching to another program.
    void take_focus();

private:
    xcb_connection_t* conn_;
    xcb_key_symbols_t* symbols_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

// Compiles the test page bundle (framework/tests/page, under /test/framework) once per process and registers it.
void register_test_page();

// A page's report comes back through the web engine's own message form, which does not keep the order of an
// object's keys: what the page holds, compared by value.
inline nlohmann::json unordered(const support::json::Json& value) { return nlohmann::json::parse(value.dump()); }

// An application whose windows show the framework's test page (framework/tests/page). The page reports through
// the commands "ready" and "report"; any other call goes to `extra`, which returns false to decline it.
//
// The page answers the event "test://go" with {what: a scenario name, turn} by running it and sending "report" with
// the same turn:
//   "race"   a 500 ms pool command "slow" against the main-thread command "fast";
//   "many"   twenty calls of "slow_short" and "fast" at once;
//   "probe"  what the bridge answers to a few calls, and whether an inline script ran;
//   "texts"  "echo" of texts with characters that break naive escaping, and two calls of "broken";
//   "roundtrip" a thousand calls of "fast", one after the other;
//   "bigreply" forty calls of "big", timed to the text and to the value in hand, and JSON.parse of that text;
//   "events" every event the page received so far, in order;
//   "listen A B ..." says the page listens for the events A, B ... from now on, and reports at once;
//   "endless" calls of "fast" in bursts of two hundred, until the page goes (no report);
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
    int turns_ = 0;
    std::map<std::string, support::json::Json> reports_;  // "label#turn" -> outcome
};

}  // namespace framework::testing
