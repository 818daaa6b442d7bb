#pragma once
// Puts the indicator library's two start-up look-ups in the order that loses its registration: its own session
// connection is held back until it has made its watcher proxy, which it then makes without one. The test program
// exports g_bus_get and g_dbus_proxy_new, so these stand in for GIO's in the library's calls; other callers and
// the calls made while it is off go straight through.
namespace framework::testing::held_bus {

// Main thread, before the indicator is made.
void hold_indicator_connection(bool on);

}  // namespace framework::testing::held_bus
