/*
 * Turns three environment variables into a Session and picks the hotkey strategy from it. The
 * desktop text is lower-cased once, on detection, and the GNOME test relies on that. The desktop
 * matters only under Wayland; without it the strategy is Plugin.
 */
#include "bl_platform/session.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

#include <glib.h>

#include "bl_core/error.hpp"
#include "support/utf8.hpp"

namespace bl_platform::session {

namespace {
// A value that is not valid UTF-8 counts as unset. The view points into the environment itself, so
// it must not outlive a change to that variable.
std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !support::utf8::valid(value)) return std::nullopt;
    return std::string_view(value);
}

std::string unicode_lower(std::string_view s) {
    std::unique_ptr<char, decltype(&g_free)> lowered(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), g_free);
    return lowered.get();
}
}  // namespace

std::string_view name(HotkeyStrategy strategy) {
    switch (strategy) {
        case HotkeyStrategy::Plugin: return "Plugin";
        case HotkeyStrategy::GnomeKeybinding: return "GnomeKeybinding";
        case HotkeyStrategy::Manual: return "Manual";
    }
    return {};
}

Session Session::detect() {
    // All three are read every time, in this order.
    auto type = env("XDG_SESSION_TYPE");
    auto display = env("WAYLAND_DISPLAY");
    auto desktop = env("XDG_CURRENT_DESKTOP");
    Session s;
    // A non-empty WAYLAND_DISPLAY is enough, even when the session type says x11.
    s.wayland = type == "wayland" || (display && !display->empty());
    s.desktop = desktop ? unicode_lower(*desktop) : std::string();
    return s;
}

bool Session::is_gnome() const {
    // Whole entries are compared: "ubuntu:gnome" fails on "ubuntu", drops seven bytes and matches
    // "gnome", while "gnome-classic" does not match.
    std::string_view rest = desktop;
    for (;;) {
        auto colon = rest.find(':');
        if (rest.substr(0, colon) == "gnome") return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

HotkeyStrategy Session::hotkey_strategy() const {
    if (!wayland) return HotkeyStrategy::Plugin;
    return is_gnome() ? HotkeyStrategy::GnomeKeybinding : HotkeyStrategy::Manual;
}

std::string debug(const Session& s) {
    return "Session { os: " + bl_core::quoted(s.os) + ", wayland: " + (s.wayland ? "true" : "false") +
           ", desktop: " + bl_core::quoted(s.desktop) + " }";
}

}  // namespace bl_platform::session
