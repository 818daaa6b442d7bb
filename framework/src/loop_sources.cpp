/*
 * Adds timers and signal handlers to GLib in such a way that loop_watch learns their names as they
 * run. A small record, Timer or Handler, goes along with the source or closure; a wrapper reports
 * it and then calls the caller's function. GLib's own notifications free the record when the
 * source or closure ends.
 */
#include "framework/loop_sources.hpp"

#include <string>

#include "framework/loop_watch.hpp"

namespace framework {

namespace {

struct Timer {
    GSourceFunc f;
    gpointer data;
    GDestroyNotify destroy;
    std::source_location where;
};

gboolean run_timer(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    // Reported before the call, since a callback that turns the loop itself reaches the next poll,
    // where the names are logged, before it returns.
    loop_watch::running("timer from " + loop_watch::place(timer->where));
    return timer->f(timer->data);
}

void end_timer(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    // The caller's notification goes first, as it is read from the record that is deleted next.
    if (timer->destroy) timer->destroy(timer->data);
    delete timer;
}

struct Handler {
    std::string name;
};

// Wraps the closure's own marshalling, which the generic marshaller does for any signature from the signal's
// description, so one wrapper serves every handler.
void named_marshal(GClosure* closure, GValue* result, guint count, const GValue* params, gpointer hint, gpointer data) {
    loop_watch::running(static_cast<Handler*>(data)->name);
    // The null at the end makes the marshaller call the closure's own callback; `data` in its
    // place would be taken for the function to call.
    g_cclosure_marshal_generic(closure, result, count, params, hint, nullptr);
}

}  // namespace

guint add_timeout(guint interval_ms, GSourceFunc f, gpointer data, GDestroyNotify destroy, gint priority,
                  std::source_location where) {
    return g_timeout_add_full(priority, interval_ms, run_timer, new Timer{f, data, destroy, where}, end_timer);
}

guint add_timeout_seconds(guint interval_s, GSourceFunc f, gpointer data, GDestroyNotify destroy, gint priority,
                          std::source_location where) {
    return g_timeout_add_seconds_full(priority, interval_s, run_timer, new Timer{f, data, destroy, where}, end_timer);
}

gulong connect_signal(gpointer instance, const char* signal, GCallback handler, gpointer data, GClosureNotify destroy,
                      GConnectFlags flags, std::source_location where) {
    // Swapping belongs to the closure and `after` to the connection, so the flags are split
    // between the two calls; other flags have no effect.
    GClosure* closure = (flags & G_CONNECT_SWAPPED) != 0 ? g_cclosure_new_swap(handler, data, destroy)
                                                         : g_cclosure_new(handler, data, destroy);
    auto* named = new Handler{"signal " + std::string(signal) + " from " + loop_watch::place(where)};
    g_closure_set_meta_marshal(closure, named, named_marshal);
    g_closure_add_finalize_notifier(closure, named, [](gpointer h, GClosure*) { delete static_cast<Handler*>(h); });
    return g_signal_connect_closure(instance, signal, closure, (flags & G_CONNECT_AFTER) != 0);
}

}  // namespace framework
