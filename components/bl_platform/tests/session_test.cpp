/*
 * Checks how the session type, the desktop name and the hotkey strategy follow from three
 * environment variables, and which desktop names count as GNOME. The first table goes through the
 * real process environment and sets or clears all three variables for each row, so rows do not
 * depend on their order. The second bypasses the environment and fills the desktop field directly.
 */
#include "bl_platform/session.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

using namespace bl_platform::session;

namespace {
// No value removes the variable, while "" leaves it set but empty; the table needs both.
void put(const char* name, std::optional<const char*> value) {
    if (value) setenv(name, *value, 1);
    else unsetenv(name);
}
}  // namespace

TEST(Session, DetectTable) {
    using V = std::optional<const char*>;
    const V unset = std::nullopt;
    struct Case {
        V type, display, desktop;
        std::string expect;  // debug form, then the strategy
    };
    // The session type must be exactly "wayland": "Wayland" and " wayland" do not count. A
    // non-empty, valid WAYLAND_DISPLAY is enough by itself, even beside "x11". Without Wayland the
    // strategy is Plugin; with it, GNOME gets GnomeKeybinding and other desktops Manual.
    const Case cases[] = {
        {unset, unset, unset, "Session { os: \"linux\", wayland: false, desktop: \"\" } Plugin"},
        {"x11", "wayland-0", unset, "Session { os: \"linux\", wayland: true, desktop: \"\" } Manual"},
        {"Wayland", unset, unset, "Session { os: \"linux\", wayland: false, desktop: \"\" } Plugin"},
        {"Wayland", "", unset, "Session { os: \"linux\", wayland: false, desktop: \"\" } Plugin"},
        {" wayland", unset, "GNOME", "Session { os: \"linux\", wayland: false, desktop: \"gnome\" } Plugin"},
        {"wayland", unset, "ubuntu:GNOME",
         "Session { os: \"linux\", wayland: true, desktop: \"ubuntu:gnome\" } GnomeKeybinding"},
        {"wayland", unset, "GNOME-Classic:GNOME",
         "Session { os: \"linux\", wayland: true, desktop: \"gnome-classic:gnome\" } GnomeKeybinding"},
        {"wayland", unset, "GNOME-Flashback:metacity",
         "Session { os: \"linux\", wayland: true, desktop: \"gnome-flashback:metacity\" } Manual"},
        {"wayland", unset, "KDE", "Session { os: \"linux\", wayland: true, desktop: \"kde\" } Manual"},
        {"x11", unset, "GNOME", "Session { os: \"linux\", wayland: false, desktop: \"gnome\" } Plugin"},
        {unset, "wayland-1", "Gnome", "Session { os: \"linux\", wayland: true, desktop: \"gnome\" } GnomeKeybinding"},
        // Full Unicode lower-casing, and text that is not UTF-8 counts as unset.
        {"wayland", unset, "\xC3\x89QUIPE:GNOME",
         "Session { os: \"linux\", wayland: true, desktop: \"\xC3\xA9quipe:gnome\" } GnomeKeybinding"},
        {"wayland", unset, "GNOME\xFF", "Session { os: \"linux\", wayland: true, desktop: \"\" } Manual"},
        {"x11", "\xFF", unset, "Session { os: \"linux\", wayland: false, desktop: \"\" } Plugin"},
    };
    for (const auto& c : cases) {
        put("XDG_SESSION_TYPE", c.type);
        put("WAYLAND_DISPLAY", c.display);
        put("XDG_CURRENT_DESKTOP", c.desktop);
        auto s = Session::detect();
        EXPECT_EQ(debug(s) + " " + std::string(name(s.hotkey_strategy())), c.expect)
            << c.type.value_or("-") << " | " << c.display.value_or("-") << " | " << c.desktop.value_or("-");
    }
}

TEST(Session, IsGnomeTable) {
    struct Case {
        std::string desktop;
        bool gnome;
    };
    // One of the colon-separated parts must equal "gnome" exactly. "gnome-classic:gnome" passes
    // through its second part, "gnome-flashback:metacity" has no such part, and "gnome " fails
    // because nothing is trimmed.
    const Case cases[] = {
        {"gnome", true},
        {"ubuntu:gnome", true},
        {"gnome:ubuntu", true},
        {"gnome-classic:gnome", true},
        {"gnome-flashback:metacity", false},
        {"kde", false},
        {"", false},
        {":", false},
        {"gnome ", false},
        {"xgnome", false},
    };
    for (const auto& c : cases) {
        Session s;
        // Set in lower case, the form detect() produces.
        s.desktop = c.desktop;
        EXPECT_EQ(s.is_gnome(), c.gnome) << c.desktop;
    }
}
