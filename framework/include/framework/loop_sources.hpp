#pragma once
// Timers and signal handlers on the main loop, set up so that the loop's watchdog names them by the place in our
// code that set them up, as queue_on_main's work is named: a long turn then says which handler or timer held it
// ("signal delete-event from framework/src/window.cpp:269"), not "unnamed work".
#include <source_location>

#include <glib-object.h>

namespace framework {

// g_timeout_add_full on the default main context.
guint add_timeout(guint interval_ms, GSourceFunc f, gpointer data, GDestroyNotify destroy = nullptr,
                  gint priority = G_PRIORITY_DEFAULT, std::source_location where = std::source_location::current());

// g_timeout_add_seconds_full on the default main context.
guint add_timeout_seconds(guint interval_s, GSourceFunc f, gpointer data, GDestroyNotify destroy = nullptr,
                          gint priority = G_PRIORITY_DEFAULT,
                          std::source_location where = std::source_location::current());

// g_signal_connect_data, for a handler of any signature.
gulong connect_signal(gpointer instance, const char* signal, GCallback handler, gpointer data,
                      GClosureNotify destroy = nullptr, GConnectFlags flags = GConnectFlags{},
                      std::source_location where = std::source_location::current());

}  // namespace framework
