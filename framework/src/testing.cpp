/*
 * Lets tests drive real application windows from two sides: from inside the process and as a
 * separate X client. PageHost builds an App around a bundled test page and sends it scenarios as
 * events; the page answers with commands, and the command handler files those answers under keys
 * the scenario is waiting for. That wait turns the GLib main loop on the calling thread, since the
 * answers arrive through the same loop. OtherClient has its own X connection, so its key events
 * and grabs reach the server as another program's would.
 */
#include "framework/testing.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <xcb/xtest.h>
#include <unistd.h>

#include "loop_state.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/rerun.hpp"
#include "support/testing/source_dir.hpp"

namespace framework::testing {

using support::testing::source_dir;

void register_test_page() {
    // The static initialiser runs the lambda once per process. If it throws, the static stays
    // uninitialised and the next call tries again.
    static bool done = [] {
        support::TempDir dir;
        auto pages = source_dir() / "framework/tests/page";
        auto out = dir / "page.gresource";
        std::string command = "glib-compile-resources --sourcedir='" + pages.string() + "' --target='" + out.string() +
                              "' '" + (pages / "page.gresource.xml").string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot compile the test page bundle");
        GError* error = nullptr;
        GResource* resource = g_resource_load(out.c_str(), &error);
        if (!resource) throw std::runtime_error(error->message);
        g_resources_register(resource);  // stays registered for the life of the process
        return true;
    }();
    (void)done;
}

void ensure_display() {
    support::testing::rerun_under("BL_TEST_DISPLAY", {(source_dir() / "scripts/with-xvfb").string()});
}

// The condition is tested before the first turn, so one that already holds returns without running
// the loop, and it is asked many times, so it must be cheap and repeatable.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    LoopTurning turning;  // other threads may wait for work of theirs that this loop runs
    // A ticking source keeps each turn of the loop short, so the deadline is looked at.
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // Asked once more, so a condition that came true in the last turn counts even if the deadline
    // passed during it.
    return done();
}

bool xdotool(std::vector<std::string> args) {
    support::process::Options o;
    o.program = "xdotool";
    o.args = std::move(args);
    auto done = support::process::capture(o);
    if (done && done->exit.success()) return true;
    std::fprintf(stderr, "xdotool failed: %s\n", done ? done->err.c_str() : done.error().message().c_str());
    return false;
}

OtherClient::OtherClient() : conn_(xcb_connect(nullptr, nullptr)), symbols_(xcb_key_symbols_alloc(conn_)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
}

OtherClient::~OtherClient() {
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(conn_);
}

xcb_keycode_t OtherClient::keycode(xcb_keysym_t sym) {
    // The keyboard map may have changed since the last look.
    xcb_key_symbols_free(symbols_);
    symbols_ = xcb_key_symbols_alloc(conn_);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, sym);
    // No key for the symbol gives 0, which is no real keycode: X keycodes start at 8.
    xcb_keycode_t first = codes ? codes[0] : 0;
    std::free(codes);
    return first;
}

// The server's map has eight rows of keycodes_per_modifier codes, and the row number is the
// modifier's bit. With 4 codes a row, a key found at index 25 is in row 6 and gives 1 << 6, or
// 0x40. Unused slots hold 0, so a missing key must not be compared with them.
std::uint16_t OtherClient::modifier_of(xcb_keysym_t sym) {
    const xcb_keycode_t code = keycode(sym);
    auto* map = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr);
    if (map == nullptr) return 0;
    const auto* codes = xcb_get_modifier_mapping_keycodes(map);
    std::uint16_t bit = 0;
    for (int row = 0; row < 8 && bit == 0; ++row)
        for (int i = 0; i < map->keycodes_per_modifier; ++i)
            if (code != 0 && codes[row * map->keycodes_per_modifier + i] == code)
                bit = static_cast<std::uint16_t>(1u << row);
    std::free(map);
    return bit;
}

// With Super on row 6 and Alt on row 3 this gives 0x40 | 0x08 = 0x48. A key that is not mapped
// adds no bit.
std::uint16_t OtherClient::super_alt() {
    constexpr xcb_keysym_t super_l = 0xffeb, alt_l = 0xffe9;
    return modifier_of(super_l) | modifier_of(alt_l);
}

// The check waits for the server, so on return the grab is either in force or refused, as when
// another client already holds the same combination.
bool OtherClient::grab(xcb_keycode_t code, std::uint16_t modifiers) {
    auto* error = xcb_request_check(
        conn_, xcb_grab_key_checked(conn_, 1, root_, modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(error);
    return error == nullptr;
}

void OtherClient::press(std::initializer_list<xcb_keycode_t> keys) {
    for (auto code : keys) xcb_test_fake_input(conn_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_flush(conn_);
}

// Goes through the list backwards, so the list given to press can be reused: modifiers pressed
// first are let go last.
void OtherClient::release(std::initializer_list<xcb_keycode_t> keys) {
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
        xcb_test_fake_input(conn_, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_flush(conn_);
}

// The server handles one client's requests in order, so once this reply is back, everything sent
// before it has been processed.
void OtherClient::sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

void OtherClient::take_focus() {
    if (window_ == 0) {
        window_ = xcb_generate_id(conn_);
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        xcb_map_window(conn_, window_);
    }
    // X gives focus only to a viewable window, which is why it is mapped first.
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    sync();
}

PageHost::PageHost(const std::filesystem::path& data_dir, bool shared_web_process) {
    ensure_display();
    register_test_page();
    AppConfig config;
    config.identifier = "dev.brimlatch.test";
    // serve_page puts this before the requested path, so "/" is looked up as
    // /test/framework/index.html in the registered bundle.
    config.resource_prefix = "/test/framework";
    config.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
    config.data_dir = data_dir;
    config.shared_web_process = shared_web_process;
    auto made = App::create(std::move(config));
    if (!made) throw std::runtime_error(made.error().message());
    app_ = std::move(*made);
    // The handler captures this, so the host must stay at its address while the App can call it.
    // Commands it does not know go to extra, and without one they count as unhandled.
    app_->set_command_handler([this](Call& call) {
        call.read_args();
        ++calls[call.cmd];
        if (call.cmd == "ready") {
            ready[call.label] = call.args.value("label", "");
            call.reply.ok(nullptr);
            return true;
        }
        if (call.cmd == "report") {
            // Turn 3 of window main is filed as "main#3". A report without an outcome still ends
            // the wait, which looks only for the key.
            reports_[call.label + "#" + std::to_string(call.args.value("turn", 0))] = call.args.value(
                "outcome", support::json::Json());
            call.reply.ok(nullptr);
            return true;
        }
        return extra && extra(call);
    });
}

Window* PageHost::open(const WindowConfig& config) {
    auto w = app_->create_window(config);
    if (!w) throw std::runtime_error(w.error().message());
    return *w;
}

Window* PageHost::open(const std::string& label) {
    WindowConfig config;
    config.label = label;
    config.title = label;
    config.width = 300;
    config.height = 200;
    return open(config);
}

// Must run on the thread that owns the main loop, as the report is delivered while pump_until
// turns it.
support::json::Json PageHost::scenario(const std::string& label, const std::string& what) {
    // Each go is its own turn. A go whose page ended before it said it had taken it is sent again to the page
    // loaded next, and the report of that earlier turn is no answer to this one.
    const int turn = ++turns_;
    const std::string key = label + "#" + std::to_string(turn);
    if (!app_->emit(label, "test://go", support::json::Json{{"what", what}, {"turn", turn}}))
        throw std::runtime_error("no window " + label);
    if (!pump_until([&] { return reports_.contains(key); }))
        throw std::runtime_error("no report for " + label + "/" + what +
                                 (ready.contains(label) ? " from a page that started" : ": its page never started"));
    return reports_[key];
}

}  // namespace framework::testing

// The font caches and the script engine's own heap (atoms, global objects) live until the process ends by
// design. The leak checker is told about those libraries only: the objects we own (views, script values, replies)
// are GObjects allocated by GLib, so a leak of ours still shows.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its exact name, hence the C linkage.
    return "leak:libfontconfig.so\n"
           "leak:libexpat.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}
