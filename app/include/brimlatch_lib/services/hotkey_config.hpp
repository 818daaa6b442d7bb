#pragma once
// The user's hotkeys, one per target (notes, quick note, clipboard, ports), as kept in the settings store, held in
// the application state and registered with the desktop.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/settings.hpp"
#include "bl_platform/accel.hpp"
#include "brimlatch_lib/windows/target.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::services::hotkeys {

// The setting: an object of four accelerator texts, the defaults stored on first start.
inline constexpr std::string_view kHotkeysKey = "hotkeys";

// The targets that can have a hotkey, in the order every list of them follows.
inline constexpr windows::Target kHotkeyTargets[] = {windows::Target::Notes, windows::Target::QuickNote,
                                                     windows::Target::Clipboard, windows::Target::Ports};

// "notes", "quick-note", "clipboard", "ports": the first command-line word of each, so the command a GNOME
// keybinding runs reads back as the same target.
std::string_view hotkey_name(windows::Target target);

// Each field is a canonical accelerator text, or empty for no hotkey.
struct HotkeyConfig {
    std::string notes = "Super+Alt+N";
    std::string quick_note;
    std::string clipboard = "Super+Alt+V";
    std::string ports = "Super+Alt+P";

    // The stored configuration, or the defaults stored on first use. The earlier default set (Super+Shift+N, V
    // and P, all three) is moved to the Super+Alt defaults and stored, keeping the quick note's.
    static bl_core::Result<HotkeyConfig> load(bl_core::Conn& conn);

    // A copy with the target's hotkey set to the canonical form of `text`, or cleared for a blank text. The
    // error says why the text cannot be used: it does not parse, needs Ctrl, Alt or Super, or another target
    // has it already.
    support::Outcome<HotkeyConfig> with(windows::Target target, std::string_view text) const;

    // The set hotkeys in target order, parsed; the message of the first field that does not parse.
    support::Outcome<std::vector<std::pair<windows::Target, bl_platform::accel::Accelerator>>> parsed() const;

    // HotkeyConfig { notes: "Super+Alt+N", quick_note: "", clipboard: "Super+Alt+V", ports: "Super+Alt+P" }
    std::string debug() const;

    bool operator==(const HotkeyConfig&) const = default;
};

}  // namespace brimlatch_lib::services::hotkeys

template <>
struct support::json::Codec<brimlatch_lib::services::hotkeys::HotkeyConfig> {
    // "notes", "clipboard" and "ports" are required texts; a missing "quickNote" reads as empty.
    static support::Outcome<brimlatch_lib::services::hotkeys::HotkeyConfig> decode(const Json& j);
    static Json encode(const brimlatch_lib::services::hotkeys::HotkeyConfig& c);
};
