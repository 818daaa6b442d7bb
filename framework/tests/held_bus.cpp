/*
 * Wraps two GIO functions and reorders what the indicator library gets back from them. While
 * holding is on, the library's g_bus_get is sent on with on_connection as its callback, which
 * parks the result in held. The library's g_dbus_proxy_new then sets proxy_made and queues an idle
 * call that delivers whatever was parked. Only holding is atomic, since calls from other threads
 * read it too.
 */
#include "held_bus.hpp"

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <gio/gio.h>

namespace framework::testing::held_bus {

namespace {

std::atomic<bool> holding = false;
// Main thread: whether the library has made its watcher proxy, and the connections it is not given yet.
bool proxy_made = false;

struct Held {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};
std::vector<Held*> held;

// Finds the loaded file that contains the caller's return address and matches on its name.
bool from_indicator(void* caller) {
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "appindicator");
}

// The result is released only after the callback has used it, and h is gone afterwards.
void deliver(Held* h) {
    h->callback(h->source, h->result, h->data);
    g_object_unref(h->result);
    delete h;
}

void on_connection(GObject* source, GAsyncResult* result, gpointer data) {
    auto* h = static_cast<Held*>(data);
    h->source = source;
    // GIO drops its own reference once this callback returns, so a parked result needs one.
    h->result = G_ASYNC_RESULT(g_object_ref(result));
    if (proxy_made) deliver(h);
    else held.push_back(h);
}

template <class F>
F real(const char* name) {
    // RTLD_NEXT skips this program's own definition, which would otherwise call itself without
    // end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void hold_indicator_connection(bool on) {
    holding = on;
    proxy_made = false;
}

}  // namespace framework::testing::held_bus

using namespace framework::testing::held_bus;

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static auto next = real<void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer)>("g_bus_get");
    if (!holding || !from_indicator(__builtin_return_address(0))) return next(type, cancellable, callback, data);
    next(type, cancellable, on_connection, new Held{callback, data});
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* path, const gchar* interface,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static auto next = real<void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                                     const gchar*, GCancellable*, GAsyncReadyCallback, gpointer)>("g_dbus_proxy_new");
    next(connection, flags, info, name, path, interface, cancellable, callback, data);
    if (!holding || !from_indicator(__builtin_return_address(0))) return;
    proxy_made = true;
    // Later, so the library's own callback is over before its connection comes.
    g_idle_add(
        [](gpointer) {
            // The list is emptied before the walk, so a callback that causes another entry cannot
            // change the vector being iterated.
            for (auto* h : std::exchange(held, {})) deliver(h);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}
