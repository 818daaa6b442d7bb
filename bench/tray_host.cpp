// A desktop's tray for the shell benches: owns the status-notifier watcher on the session bus and says a host is
// registered, so `brimlatch --background` starts as it does at a login with a panel (no window shown) rather than
// showing its main window for want of one. Prints "ready" once the name is owned and holds it until its input closes.
//
//   build/bench/tray_host < some-pipe
#include <cstdio>
#include <iostream>
#include <limits>

#include "framework/tray_watcher.hpp"

int main() {
    framework::testing::TrayWatcher watcher;
    if (!watcher.owned()) {
        std::fputs("tray_host: the watcher's name could not be owned\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    return 0;
}
