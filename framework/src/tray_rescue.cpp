// The library looks for the panel's watcher and for its own session connection at the same time. When the
// watcher answers first, it makes its watcher proxy without a connection, which GLib reports as the critical
// "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed", and the item is never registered,
// although the library still puts it on the bus once its connection comes (it looks again only when the watcher's
// owner changes). That report is the one sign of the miss; the indicators not connected then are registered with
// the watcher by us, as the library would have, once their item answers on the bus. Nothing of the library's is
// undone: a later watcher is still found by the library itself.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "framework/loop_sources.hpp"
#include "framework/main_thread.hpp"
#include "support/glib.hpp"
#include "support/log.hpp"
#include "tray_indicator.hpp"

namespace framework::tray_detail {

namespace {

constexpr std::string_view log_target = "framework::tray";
constexpr std::string_view kMissedWatcher = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How long the rescue waits between asking for the item the library has not put on the bus yet, and how often.
constexpr std::chrono::milliseconds kLookAgain{20};
constexpr unsigned kLooks = 500;

using Weak = std::weak_ptr<IconState>;

// Main thread only: the indicators alive.
std::vector<Weak>& indicators() {
    static std::vector<Weak> all;
    return all;
}

bool connected(IconState& s) {
    gboolean on = FALSE;
    g_object_get(s.indicator.get(), "connected", &on, nullptr);
    return on;
}

// The item's object path: the library puts its menu under it, at "<item>/Menu".
std::string item_path(IconState& s) {
    auto server = menu_server(s);
    if (!server) return {};
    gchar* menu = nullptr;
    g_object_get(server.get(), "dbus-object", &menu, nullptr);
    support::GCharPtr owned(menu);
    std::string_view path = menu ? menu : "";
    constexpr std::string_view suffix = "/Menu";
    return path.ends_with(suffix) ? std::string(path.substr(0, path.size() - suffix.size())) : std::string{};
}

void look_for_item(const std::shared_ptr<IconState>& s);

void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GError* raw = nullptr;
    support::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    support::GErrorPtr error(raw);
    auto s = weak->lock();
    if (!s || s->removed || s->shown) return;
    if (!reply) {
        support::log::warn(log_target, "tray icon not registered with the watcher",
                           {{"icon", s->id}, {"error", error ? error->message : ""}});
        return;
    }
    s->shown = true;
    show_picture(*s);
}

void on_item_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    support::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
    auto s = weak->lock();
    if (!s || s->removed || s->shown || connected(*s)) return;
    if (!reply) {
        // Not on the bus yet: the library is still waiting for its connection.
        if (++s->looks == kLooks) {
            support::log::warn(log_target, "tray icon never came on the bus", {{"icon", s->id}});
            return;
        }
        add_timeout(
            static_cast<guint>(kLookAgain.count()),
            [](gpointer again) {
                if (auto s = static_cast<Weak*>(again)->lock()) look_for_item(s);
                return G_SOURCE_REMOVE;
            },
            new Weak(s), [](gpointer again) { delete static_cast<Weak*>(again); });
        return;
    }
    support::log::warn(log_target, "tray icon missed the watcher, registered by the tray", {{"icon", s->id}});
    s->missed = true;
    std::string path = item_path(*s);
    g_dbus_connection_call(s->bus.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, new Weak(s));
}

// Main thread: asks our own connection for the item, which answers once the library has put it on the bus.
void look_for_item(const std::shared_ptr<IconState>& s) {
    if (s->removed || s->shown || !s->bus || connected(*s)) return;
    std::string path = item_path(*s);
    if (path.empty()) return;
    g_dbus_connection_call(s->bus.get(), g_dbus_connection_get_unique_name(s->bus.get()), path.c_str(),
                           "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, "Id"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_item_answer, new Weak(s));
}

void forget_removed() {
    std::erase_if(indicators(), [](const Weak& weak) {
        auto s = weak.lock();
        return !s || s->removed;
    });
}

// Main thread: after a miss, every indicator not connected yet is looked after.
void rescue_missed() {
    forget_removed();
    for (const auto& weak : indicators())
        if (auto s = weak.lock(); !s->rescuing && !s->shown) {
            s->rescuing = true;
            look_for_item(s);
        }
}

void on_gio_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    g_log_default_handler(domain, level, message, nullptr);
    if (message && std::string_view(message).starts_with(kMissedWatcher)) queue_on_main(rescue_missed);
}

}  // namespace

void watch_for_misses() {
    static std::once_flag watching;
    std::call_once(watching, [] {
        g_log_set_handler("GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          on_gio_critical, nullptr);
    });
}

void track(const std::shared_ptr<IconState>& s) {
    forget_removed();
    indicators().push_back(s);
}

// The indicator leaves the bus when its last reference goes. After a miss the library holds one more that it never
// lets go, the one it gave the watcher proxy it asked for without a connection, which never answers: without
// taking it over here, the removed icon stays on the bus, shown by the panel with its menu emptied and registered
// again by the library with every panel started later.
void release_missed(IconState& s) {
    if (!s.indicator || !s.missed || g_atomic_int_get(&s.indicator->ref_count) <= 1) return;
    support::GObjectPtr<GObject> strays(s.indicator.get());
}

}  // namespace framework::tray_detail
