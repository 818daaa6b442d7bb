#pragma once
// The user's hotkeys, one per target (notes, quick note, clipboard, ports): the configuration kept in the
// settings store, and its registration with the desktop by the session's strategy.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/settings.hpp"
#include "bl_platform/accel.hpp"
#include "bl_platform/session.hpp"
#include "brimlatch_lib/shell/target.hpp"
#include "framework/app.hpp"

namespace brimlatch_lib::hotkeys {

using bl_platform::accel::Accelerator;
using bl_platform::session::HotkeyStrategy;
using shell::Target;

inline constexpr std::string_view kSettingsKey = "hotkeys";

// The targets that can have a hotkey, in the order every list of them follows.
inline constexpr Target kTargets[] = {Target::Notes, Target::QuickNote, Target::Clipboard, Target::Ports};

// "notes", "quick-note", "clipboard", "ports": the first command-line word of each, so the command a GNOME
// keybinding runs reads back as the same target.
std::string_view hotkey_name(Target target);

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
    std::expected<HotkeyConfig, std::string> with(Target target, std::string_view text) const;

    // The set hotkeys in target order, parsed; the message of the first field that does not parse.
    std::expected<std::vector<std::pair<Target, Accelerator>>, std::string> parsed() const;

    // HotkeyConfig { notes: "Super+Alt+N", quick_note: "", clipboard: "Super+Alt+V", ports: "Super+Alt+P" }
    std::string debug() const;

    bool operator==(const HotkeyConfig&) const = default;
};

// Makes the desktop deliver exactly the configured hotkeys: through the framework's global-shortcut service,
// as GNOME custom keybindings that run `<this executable> toggle <target>`, or, with no mechanism, by a warning
// only. A field that does not parse fails before anything is changed.
std::expected<void, std::string> register_hotkeys(framework::App& app, HotkeyStrategy strategy,
                                                  const HotkeyConfig& config);

// Takes the program's hotkeys away; a failure is logged, never returned.
void unregister_hotkeys(framework::App& app, HotkeyStrategy strategy);

namespace plugin {

// All of the program's shortcuts replaced by these, as one job on the main thread. A press toggles the
// target's window. At the first refused shortcut the ones before it stay and the rest are not tried; the error
// is "<canonical text>: <service's text>".
std::expected<void, std::string> register_shortcuts(framework::App& app,
                                                    const std::vector<std::pair<Target, Accelerator>>& hotkeys);
std::expected<void, std::string> unregister_shortcuts(framework::App& app);

}  // namespace plugin

}  // namespace brimlatch_lib::hotkeys

template <> struct bl_core::settings::Codec<brimlatch_lib::hotkeys::HotkeyConfig> {
    // "notes", "clipboard" and "ports" are required texts; a missing "quickNote" reads as empty.
    static support::json::Read<brimlatch_lib::hotkeys::HotkeyConfig> decode(const Json& j);
    static Json encode(const brimlatch_lib::hotkeys::HotkeyConfig& c);
};
