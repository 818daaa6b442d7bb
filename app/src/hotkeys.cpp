/*
 * Carries one shortcut text per target from the settings to the desktop. HotkeyConfig::load reads
 * the stored set, with() builds a checked copy with one entry changed, and parsed() turns the
 * texts into accelerators. register_hotkeys then hands those to the in-process shortcut plugin or
 * to GNOME's keybindings, depending on the strategy. with() neither stores nor registers its
 * result, so a change takes effect after separate steps. The settings codec at the end fixes the
 * stored JSON form.
 */
#include "brimlatch_lib/hotkeys.hpp"

#include <filesystem>

#include "bl_core/error.hpp"
#include "bl_platform/gnome.hpp"
#include "brimlatch_lib/shell/cli.hpp"
#include "brimlatch_lib/shell/single_instance.hpp"
#include "brimlatch_lib/shell/windows.hpp"
#include "framework/main_thread.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::hotkeys {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib::hotkeys";

// Null marks a target that has no hotkey. The loops over kTargets dereference the result without a
// test, so a target added to that list needs a case here as well.
const std::string* field(const HotkeyConfig& c, Target target) {
    switch (target) {
        case Target::Notes: return &c.notes;
        case Target::QuickNote: return &c.quick_note;
        case Target::Clipboard: return &c.clipboard;
        case Target::Ports: return &c.ports;
        default: return nullptr;
    }
}
// The cast takes back the const that as_const added so that the lookup is written once; c itself
// came in as mutable.
std::string* field(HotkeyConfig& c, Target target) {
    return const_cast<std::string*>(field(std::as_const(c), target));
}

}  // namespace

// These names end up in the commands that GNOME runs, such as "toggle quick-note", as well as in
// error messages.
std::string_view hotkey_name(Target target) {
    switch (target) {
        case Target::Notes: return "notes";
        case Target::QuickNote: return "quick-note";
        case Target::Clipboard: return "clipboard";
        case Target::Ports: return "ports";
        default: return shell::target_name(target);
    }
}

// The upgrade needs all three old texts to match: a set with one shortcut changed by the user is
// returned as stored, including its remaining Super+Shift entries.
bl_core::Result<HotkeyConfig> HotkeyConfig::load(bl_core::Conn& conn) {
    auto stored = bl_core::settings::get_or_init<HotkeyConfig>(conn, kSettingsKey, [] { return HotkeyConfig{}; });
    if (!stored) return std::unexpected(stored.error());
    // The defaults were once Super+Shift: an installation that still holds exactly that set gets the new one.
    if (stored->notes != "Super+Shift+N" || stored->clipboard != "Super+Shift+V" || stored->ports != "Super+Shift+P")
        return stored;
    // quick_note took no part in the comparison, so its stored value is carried over, while the
    // other three take the current defaults. The result is written back at once, and a failed
    // write fails the load.
    HotkeyConfig upgraded;
    upgraded.quick_note = stored->quick_note;
    if (auto w = bl_core::settings::set(conn, kSettingsKey, upgraded); !w) return std::unexpected(w.error());
    support::log::info(kTarget, "hotkeys upgraded to Super+Alt defaults");
    return upgraded;
}

// Works on a copy, so a refused text leaves this configuration as it was. Blank text is accepted
// and means that the target has no shortcut.
std::expected<HotkeyConfig, std::string> HotkeyConfig::with(Target target, std::string_view text) const {
    HotkeyConfig next = *this;
    std::string* own = field(next, target);
    if (own == nullptr) return std::unexpected(std::string(shell::target_name(target)) + " has no hotkey");
    if (support::text::trim(text).empty()) {
        own->clear();
        return next;
    }
    auto accel = bl_platform::accel::from_str(text);
    if (!accel) return std::unexpected(accel.error().message());
    if (auto global = bl_platform::accel::validate_global(*accel); !global) return std::unexpected(global.error().message());
    // Comparing and storing the printed form of the accelerator makes two spellings of one
    // shortcut count as the same.
    std::string canonical = bl_platform::accel::to_string(*accel);
    for (Target other : kTargets) {
        // The target itself is left out, so setting a shortcut again to its present value is not
        // reported as a clash.
        if (other != target && *field(*this, other) == canonical)
            return std::unexpected(canonical + " is already used for " + std::string(hotkey_name(other)));
    }
    *own = std::move(canonical);
    return next;
}

// One text that fails to parse fails the whole list, so a caller gets either all the set
// shortcuts, in kTargets order, or an error.
std::expected<std::vector<std::pair<Target, Accelerator>>, std::string> HotkeyConfig::parsed() const {
    std::vector<std::pair<Target, Accelerator>> out;
    for (Target target : kTargets) {
        const std::string& text = *field(*this, target);
        if (text.empty()) continue;  // blanks are not skipped: they fail to parse
        auto accel = bl_platform::accel::from_str(text);
        if (!accel) return std::unexpected(accel.error().message());
        out.emplace_back(target, std::move(*accel));
    }
    return out;
}

std::string HotkeyConfig::debug() const {
    return "HotkeyConfig { notes: " + bl_core::quoted(notes) + ", quick_note: " + bl_core::quoted(quick_note) +
           ", clipboard: " + bl_core::quoted(clipboard) + ", ports: " + bl_core::quoted(ports) + " }";
}

// Parsing comes before the strategy is looked at, so a bad text is reported while the shortcuts
// already registered are still untouched.
std::expected<void, std::string> register_hotkeys(framework::App& app, HotkeyStrategy strategy,
                                                  const HotkeyConfig& config) {
    auto hotkeys = config.parsed();
    if (!hotkeys) return std::unexpected(hotkeys.error());
    switch (strategy) {
        case HotkeyStrategy::Plugin: return plugin::register_shortcuts(app, *hotkeys);
        case HotkeyStrategy::GnomeKeybinding: {
            std::error_code ec;
            // The link gives the full path of the running program, so the stored command does not
            // depend on the search path of the session that runs it.
            auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec) return std::unexpected(ec.message());
            // GNOME splits the command the way a shell would; each word is quoted so that no path can change
            // what runs.
            std::string program = support::utf8::repair(exe.native());
            std::vector<bl_platform::gnome::Binding> bindings;
            for (const auto& [target, accel] : *hotkeys) {
                std::string name(hotkey_name(target));
                // A press starts the program anew with these words, for example the program path,
                // "toggle" and "notes", where the plugin strategy calls back into this process.
                bindings.push_back({name, "Brimlatch: " + name, {program, "toggle", name}, accel});
            }
            bl_platform::gnome::GsettingsCli cli;
            auto applied = bl_platform::gnome::GnomeKeybindings(cli).apply(bindings);
            if (!applied) return std::unexpected(applied.error().message());
            return {};
        }
        case HotkeyStrategy::Manual:
            // A session without a mechanism counts as success: the user is told in the log and the
            // caller carries on.
            support::log::warn(kTarget,
                               "no global hotkey mechanism for this session; bind `brimlatch toggle <target>` manually");
            return {};
    }
    return {};
}

// Failure goes to the log because there is no result to return. For GNOME an empty binding list is
// applied; for Manual nothing is done, and the default-constructed result already means success.
void unregister_hotkeys(framework::App& app, HotkeyStrategy strategy) {
    std::expected<void, std::string> done;
    if (strategy == HotkeyStrategy::Plugin) {
        done = plugin::unregister_shortcuts(app);
    } else if (strategy == HotkeyStrategy::GnomeKeybinding) {
        bl_platform::gnome::GsettingsCli cli;
        auto applied = bl_platform::gnome::GnomeKeybindings(cli).apply({});
        if (!applied) done = std::unexpected(applied.error().message());
    }
    if (!done) support::log::warn(kTarget, "failed to unregister hotkeys", {{"error", done.error()}});
}

namespace plugin {

namespace {
std::expected<std::shared_ptr<framework::plugins::GlobalShortcuts>, std::string> service(framework::App& app) {
    auto shortcuts = app.plugins().global_shortcuts;
    if (!shortcuts) return std::unexpected(std::string("the global-shortcut service is not running"));
    return shortcuts;
}
}  // namespace

// Replaces the whole set: old shortcuts are cleared, then the new ones are added in order. The
// first refusal ends the job, and the shortcuts added before it stay registered. The job owns
// copies of the list and of the service pointer, so neither depends on the caller's variables.
std::expected<void, std::string> register_shortcuts(framework::App& app,
                                                    const std::vector<std::pair<Target, Accelerator>>& hotkeys) {
    auto shortcuts = service(app);
    if (!shortcuts) return std::unexpected(shortcuts.error());
    // One job on the main thread, so that two registrations never interleave.
    auto job = [&app, shortcuts = *shortcuts, hotkeys]() -> std::expected<void, std::string> {
        if (auto cleared = shortcuts->unregister_all(); !cleared) return cleared;
        for (const auto& [target, accel] : hotkeys) {
            std::string text = bl_platform::accel::to_string(accel);
            auto made = shortcuts->register_shortcut(text, [&app, target](framework::plugins::ShortcutState state) {
                // Acting on the press alone keeps the release of the same keys from toggling the
                // window a second time. The callback refers to app, which must outlive the
                // registration.
                if (state == framework::plugins::ShortcutState::Pressed) windows::toggle(app, target, ipc::now_ms());
            });
            if (!made) return std::unexpected(text + ": " + made.error());
        }
        return {};
    };
    // Two results are nested here: the outer one tells whether the job could be run at all, the
    // inner one what the job itself returned.
    auto ran = framework::run_on_main(std::move(job));
    if (!ran) return std::unexpected(ran.error().message());
    return *ran;
}

std::expected<void, std::string> unregister_shortcuts(framework::App& app) {
    auto shortcuts = service(app);
    if (!shortcuts) return std::unexpected(shortcuts.error());
    return (*shortcuts)->unregister_all();
}

}  // namespace plugin

}  // namespace brimlatch_lib::hotkeys

// The three required keys must be present and hold strings, or the whole value is refused.
support::json::Read<brimlatch_lib::hotkeys::HotkeyConfig> bl_core::settings::Codec<brimlatch_lib::hotkeys::HotkeyConfig>::decode(
    const Json& j) {
    brimlatch_lib::hotkeys::HotkeyConfig c;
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
    // A stored object without "quickNote" is still valid and means no shortcut for it; clearing
    // first keeps a default from the constructor from slipping in.
    c.quick_note.clear();
    if (j.contains("quickNote")) {
        auto text = support::json::read_string(j["quickNote"]);
        if (!text) return std::unexpected(text.error());
        c.quick_note = std::move(*text);
    }
    return c;
}

// The key names must stay the same as those in decode. An empty shortcut is written too, so a
// cleared one is read back as cleared.
bl_core::settings::Json bl_core::settings::Codec<brimlatch_lib::hotkeys::HotkeyConfig>::encode(
    const brimlatch_lib::hotkeys::HotkeyConfig& c) {
    Json j = Json::object();
    j["notes"] = c.notes;
    j["quickNote"] = c.quick_note;
    j["clipboard"] = c.clipboard;
    j["ports"] = c.ports;
    return j;
}
