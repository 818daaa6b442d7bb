/*
 * Loads, edits, checks and serialises the hotkey texts, one per target, where an empty text means
 * no hotkey. load also moves an old set of defaults to the new one. with returns a changed copy
 * after checking one new text against the others, and parsed turns the stored texts into
 * accelerators for registration. The codec at the end defines the JSON form.
 */
#include "brimlatch_lib/services/hotkey_config.hpp"

#include "bl_core/error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace brimlatch_lib::services::hotkeys {

using bl_platform::accel::Accelerator;
using windows::Target;

namespace {

constexpr std::string_view kTarget = "brimlatch_lib::hotkeys";

// The one place that maps a target to its text; nullptr means the target has no hotkey. The loops
// over kHotkeyTargets dereference the result unchecked, so each target listed there needs a case
// here.
const std::string* field(const HotkeyConfig& c, Target target) {
    switch (target) {
        case Target::Notes: return &c.notes;
        case Target::QuickNote: return &c.quick_note;
        case Target::Clipboard: return &c.clipboard;
        case Target::Ports: return &c.ports;
        default: return nullptr;
    }
}
// Const can be cast away here because the object came in as non-const.
std::string* field(HotkeyConfig& c, Target target) { return const_cast<std::string*>(field(std::as_const(c), target)); }

}  // namespace

std::string_view hotkey_name(Target target) { return windows::names(target).hotkey; }

bl_core::Result<HotkeyConfig> HotkeyConfig::load(bl_core::Conn& conn) {
    auto stored = bl_core::settings::get_or_init<HotkeyConfig>(conn, kHotkeysKey, [] { return HotkeyConfig{}; });
    if (!stored) return std::unexpected(stored.error());
    // The defaults were once Super+Shift: an installation that still holds exactly that set gets the new one.
    if (stored->notes != "Super+Shift+N" || stored->clipboard != "Super+Shift+V" || stored->ports != "Super+Shift+P")
        return stored;
    // The quick note text was not part of the comparison, so the user's own value is carried over.
    HotkeyConfig upgraded;
    upgraded.quick_note = stored->quick_note;
    if (auto w = bl_core::settings::set(conn, kHotkeysKey, upgraded); !w) return std::unexpected(w.error());
    support::log::info(kTarget, "hotkeys upgraded to Super+Alt defaults");
    return upgraded;
}

support::Outcome<HotkeyConfig> HotkeyConfig::with(Target target, std::string_view text) const {
    // The edit is made on a copy, so an error leaves the current configuration as it was.
    HotkeyConfig next = *this;
    std::string* own = field(next, target);
    if (own == nullptr) return std::unexpected(std::string(windows::target_name(target)) + " has no hotkey");
    // Blank text takes the hotkey away and needs no further check.
    if (support::text::trim(text).empty()) {
        own->clear();
        return next;
    }
    auto accel = bl_platform::accel::from_str(text);
    if (!accel) return std::unexpected(accel.error().message());
    if (auto global = bl_platform::accel::validate_global(*accel); !global)
        return std::unexpected(global.error().message());
    std::string canonical = bl_platform::accel::to_string(*accel);
    for (Target other : kHotkeyTargets) {
        if (other == target) continue;
        // Two texts can name one combination (F01 and F1), which the desktop then refuses to grab twice.
        const std::string& held = *field(*this, other);
        // A target without a hotkey has an empty text, which does not parse and cannot equal the
        // new one, so it does not clash. A stored text that fails to parse is still compared
        // letter by letter.
        auto theirs = bl_platform::accel::from_str(held);
        if (held == canonical || (theirs && bl_platform::accel::same_keys(*theirs, *accel)))
            return std::unexpected(canonical + " is already used for " + std::string(hotkey_name(other)));
    }
    *own = std::move(canonical);
    return next;
}

support::Outcome<std::vector<std::pair<Target, Accelerator>>> HotkeyConfig::parsed() const {
    std::vector<std::pair<Target, Accelerator>> out;
    for (Target target : kHotkeyTargets) {
        const std::string& text = *field(*this, target);
        if (text.empty()) continue;  // blanks are not skipped: they fail to parse
        auto accel = bl_platform::accel::from_str(text);
        // One text that does not parse fails the whole set, so no partial list is returned.
        if (!accel) return std::unexpected(accel.error().message());
        out.emplace_back(target, std::move(*accel));
    }
    return out;
}

std::string HotkeyConfig::debug() const {
    return "HotkeyConfig { notes: " + bl_core::quoted(notes) + ", quick_note: " + bl_core::quoted(quick_note) +
           ", clipboard: " + bl_core::quoted(clipboard) + ", ports: " + bl_core::quoted(ports) + " }";
}

}  // namespace brimlatch_lib::services::hotkeys

support::Outcome<brimlatch_lib::services::hotkeys::HotkeyConfig>
support::json::Codec<brimlatch_lib::services::hotkeys::HotkeyConfig>::decode(const Json& j) {
    brimlatch_lib::services::hotkeys::HotkeyConfig c;
    if (!j.is_object()) return std::unexpected(std::string("expected a hotkey configuration object"));
    const std::pair<std::string_view, std::string*> required[] = {
        {"notes", &c.notes}, {"clipboard", &c.clipboard}, {"ports", &c.ports}};
    for (const auto& [key, out] : required) {
        auto value = support::json::field(j, key);
        if (!value) return std::unexpected(value.error());
        auto text = support::json::read_string(**value);
        if (!text) return std::unexpected(text.error());
        *out = std::move(*text);
    }
    // quickNote may be absent from the JSON, unlike the three keys above. The clear drops any
    // default, so an absent key means no quick note hotkey.
    c.quick_note.clear();
    if (j.contains("quickNote")) {
        auto text = support::json::read_string(j["quickNote"]);
        if (!text) return std::unexpected(text.error());
        c.quick_note = std::move(*text);
    }
    return c;
}

support::json::Json support::json::Codec<brimlatch_lib::services::hotkeys::HotkeyConfig>::encode(
    const brimlatch_lib::services::hotkeys::HotkeyConfig& c) {
    Json j = Json::object();
    j["notes"] = c.notes;
    j["quickNote"] = c.quick_note;
    j["clipboard"] = c.clipboard;
    j["ports"] = c.ports;
    return j;
}
