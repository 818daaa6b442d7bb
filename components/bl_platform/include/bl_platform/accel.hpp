#pragma once
// Global hotkeys as text: the grammar users and stored settings use, the one canonical text the program stores
// and compares, the rule that a global hotkey needs Ctrl, Alt or Super, and the GTK accelerator notation of the
// GNOME settings store. Pure functions over text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bl_platform/error.hpp"

namespace bl_platform::accel {

struct Accelerator {
    std::string key;  // upper case: A-Z, 0-9, F1-F24 (also zero-padded, F01), or SPACE
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;

    bool operator==(const Accelerator&) const = default;
};

// A text that does not read as an accelerator, kept exactly as it was passed in.
struct InvalidAccelerator {
    std::string input;
    // invalid accelerator "<input, escaped>": expected e.g. "Super+Shift+N"
    std::string message() const;
};

// Whether k names a key: one ASCII letter or digit, F1 to F24 (F01 to F09 too), or SPACE.
bool valid_key(std::string_view k);

// Modifiers joined by "+" before the key, in any order and letter case: ctrl/control, alt, shift,
// super/meta/cmd/win. Blanks around each part are ignored.
std::expected<Accelerator, InvalidAccelerator> from_str(std::string_view s);

// The canonical text: Super+, Ctrl+, Alt+, Shift+ in this order, then the key (Super+Ctrl+Shift+A).
std::string to_string(const Accelerator& a);

// Whether the two press the same keys: the canonical texts Ctrl+F01 and Ctrl+F1 name one combination.
bool same_keys(const Accelerator& a, const Accelerator& b);

// Fails with "<canonical>: add Ctrl, Alt or Super so it does not steal normal typing" when none of the three is set.
Result<void> validate_global(const Accelerator& a);

// <Control><Alt><Shift><Super> as set, then the key: a letter in lower case, "space", a function key as F5.
std::string to_gtk(const Accelerator& a);

// Reads GTK notation as GTK itself does (also <Primary>, <Ctl>, <Mod1>, <Hyper>, <Mod4>, <Release>, ...; key names
// exactly as GDK knows them, no blanks); none for anything else, a disabled binding included.
std::optional<Accelerator> from_gtk(std::string_view s);

}  // namespace bl_platform::accel
