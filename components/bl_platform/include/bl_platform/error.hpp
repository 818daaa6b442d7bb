#pragma once
// Desktop integration reports every failure as a plain English text for the user or the log, with the part of the
// desktop it came from so a caller can tell them apart.
#include <expected>
#include <string>

namespace bl_platform {

struct Error {
    enum class Kind {
        X11,     // the display connection, the clipboard selections
        Paste,   // putting content on the clipboard and pasting it
        Uinput,  // the virtual keyboard and its device rule
        Gnome,   // the desktop's keybinding settings
        Accel,   // a shortcut's text
    };
    Kind kind;
    std::string text;
    const std::string& message() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace bl_platform
