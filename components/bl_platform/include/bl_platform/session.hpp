#pragma once
// The desktop session the program runs in, and from it how global hotkeys can be registered. Detected once at
// start-up; neither value changes while the process runs.
#include <string>
#include <string_view>

namespace bl_platform::session {

enum class HotkeyStrategy {
    Plugin,           // the framework's global-shortcut service (X11)
    GnomeKeybinding,  // GNOME custom keybindings that run our own command line (GNOME on Wayland)
    Manual,           // nothing: the user binds the command line in the desktop's own settings
};

// "Plugin", "GnomeKeybinding" or "Manual": the text the pages receive, and the debug form.
std::string_view name(HotkeyStrategy strategy);

struct Session {
    std::string os = "linux";
    bool wayland = false;
    std::string desktop;  // XDG_CURRENT_DESKTOP lower-cased, empty when unset

    // Reads XDG_SESSION_TYPE, WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP; a value that is not UTF-8 counts as unset.
    static Session detect();
    // One of the ":"-separated desktop names is "gnome".
    bool is_gnome() const;
    HotkeyStrategy hotkey_strategy() const;

    bool operator==(const Session&) const = default;
};

// Session { os: "linux", wayland: true, desktop: "ubuntu:gnome" }
std::string debug(const Session& session);

}  // namespace bl_platform::session
