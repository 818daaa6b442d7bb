#pragma once
// The eight things a user can bring up, and everything that names them: the words on the command line and in
// app_show, the variant name, the name hotkey messages use, and the window and tab each stands for.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace brimlatch_lib::windows {

// The order is the numbering of every table indexed by target.
enum class Target { Notes, QuickNote, Clipboard, Ports, Ai, Versions, System, Main };

// The labels of the program's three windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kNotePopup = "note-popup";
inline constexpr std::string_view kClipPopup = "clip-popup";

struct TargetNames {
    std::string_view variant;               // "QuickNote"
    std::string_view hotkey;                // "quick-note", as a hotkey message names its target
    std::array<std::string_view, 3> words;  // accepted exactly; an empty word is none
    std::string_view label;                 // the window that shows it
    std::optional<std::string_view> tab;    // the main window's tab; none for the popups and Main
};

inline constexpr std::array<TargetNames, 8> kTargets{{
    {"Notes", "notes", {"notes", "note"}, kMainWindow, "notes"},
    {"QuickNote", "quick-note", {"quick-note", "quicknote", "capture"}, kNotePopup, std::nullopt},
    {"Clipboard", "clipboard", {"clipboard", "clip"}, kClipPopup, std::nullopt},
    {"Ports", "ports", {"ports", "port"}, kMainWindow, "ports"},
    {"Ai", "Ai", {"ai", "usage"}, kMainWindow, "ai"},
    {"Versions", "Versions", {"versions", "version", "runtimes"}, kMainWindow, "versions"},
    {"System", "System", {"system", "sys"}, kMainWindow, "system"},
    {"Main", "Main", {"main"}, kMainWindow, std::nullopt},
}};

constexpr const TargetNames& names(Target target) { return kTargets[static_cast<std::size_t>(target)]; }

// Exact, case-sensitive: "notes", "note", "quick-note", "quicknote", "capture", ... Anything else is none.
std::optional<Target> parse_target(std::string_view word);
// The variant name: "QuickNote".
constexpr std::string_view target_name(Target target) { return names(target).variant; }

}  // namespace brimlatch_lib::windows
