// A language change, from the command to the new menu as a panel reads it over dbusmenu. The panel's side polls
// GetLayout on a connection of its own while the program's main loop turns. Runs under its own display and bus:
//
//   scripts/with-xvfb build/bench/tray_relabel_bench
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include "bl_clipboard/module.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/tray/tray.hpp"
#include "command_harness.hpp"
#include "framework/testing.hpp"
#include "framework/tray.hpp"
#include "framework/tray_watcher.hpp"
#include "support/glib.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brimlatch_lib;
using Clock = std::chrono::steady_clock;

// The label of the menu's first entry, read with one GetLayout call.
std::string first_label(GDBusConnection* conn, const std::string& dest, const std::string& path) {
    // Parent 0 is the menu's root and depth 1 asks for its direct entries alone; the empty name
    // list asks for all their properties. The call blocks for up to 5000 ms, so it must not run on
    // the thread that serves the menu.
    support::GVariantPtr reply(
        g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!reply) return {};
    // The reply has the shape (u(ia{sv}av)): child 1 is the root node, whose child 2 is the array
    // of entries. Each entry is boxed in a variant and must be unboxed before its property map,
    // again child 1, can be read.
    support::GVariantPtr root(g_variant_get_child_value(reply.get(), 1));
    support::GVariantPtr children(g_variant_get_child_value(root.get(), 2));
    if (g_variant_n_children(children.get()) == 0) return {};
    support::GVariantPtr boxed(g_variant_get_child_value(children.get(), 0));
    support::GVariantPtr child(g_variant_get_variant(boxed.get()));
    support::GVariantPtr props(g_variant_get_child_value(child.get(), 1));
    // "&s" lends a pointer into props; the returned string copies the text before props is
    // released.
    const char* label = nullptr;
    if (!g_variant_lookup(props.get(), "label", "&s", &label)) return {};
    return label;
}

void LanguageChangeToNewLayout(benchmark::State& state) {
    support::TempDir dir;
    auto app = harness::bare_app(dir.path());
    framework::testing::TrayWatcher watcher;
    static const bl_clipboard::ClipboardModule clipboard;
    const bl_core::Module* const modules[] = {&clipboard};
    auto db = bl_core::Db::open(dir.path() / "brimlatch.db", modules);
    auto app_state = harness::app_state(*app, std::move(*db), dir.path(), "device");
    app->manage(app_state);
    harness::Commands commands(*app);
    commands::register_all(commands.dispatcher());
    app->plugins().tray = framework::appindicator_tray(dir.path() / "tray");
    if (!tray::build(*app, false) || !framework::testing::pump_until([&] { return !watcher.items().empty(); })) {
        state.SkipWithError("no tray item");
        return;
    }
    auto item = watcher.items().front();
    auto menu_path = framework::testing::item_properties(item)["Menu"];

    support::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // A connection opened by address is separate from the shared one g_bus_get_sync gives out. The
    // message-bus flag makes it register with the bus, which it needs before it can call other
    // names.
    support::GObjectPtr<GDBusConnection> conn(
        g_dbus_connection_new_for_address_sync(address.get(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr));

    // Turn 0 asks for "vi", turn 1 for "en", turn 2 for "vi" again. Alternating keeps the previous
    // turn's label from matching the wanted one before the menu has changed.
    const char* langs[] = {"vi", "en"};
    const char* firsts[] = {"Ghi chú nhanh mới", "New Quick Note"};
    int turn = 0;
    for (auto _ : state) {
        const std::string want = firsts[turn % 2];
        std::atomic<bool> seen = false;
        Clock::time_point at;
        const auto start = Clock::now();
        commands.call("app_set_language", support::json::Json{{"language", langs[turn % 2]}});
        // Polling needs its own thread because this process also serves the menu: the main loop
        // has to turn below for GetLayout to be answered.
        std::thread panel([&] {
            while (first_label(conn.get(), item.bus_name, menu_path) != want) {
            }
            // The time is written before the flag is set, and read only after the join.
            at = Clock::now();
            seen = true;
        });
        framework::testing::pump_until([&] { return seen.load(); });
        panel.join();
        // Counts the command itself and the polling up to the matching reply, but not the loop's
        // wake-up or the join.
        state.SetIterationTime(std::chrono::duration<double>(at - start).count());
        ++turn;
    }
}
BENCHMARK(LanguageChangeToNewLayout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
