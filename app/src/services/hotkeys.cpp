/*
 * Makes the configured hotkeys take effect by the given strategy, and takes them away again.
 * register_hotkeys parses the whole configuration first, then either registers shortcuts inside
 * the process, writes GNOME keybindings that run this program with toggle, or only logs that the
 * user has to bind keys. In-process shortcuts toggle their window directly; GNOME ones start the
 * program again for each press.
 */
#include "brimlatch_lib/services/hotkeys.hpp"

#include "bl_core/clock.hpp"
#include "bl_platform/gnome.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "framework/main_thread.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::services::hotkeys {

namespace {
constexpr std::string_view kTarget = "brimlatch_lib::hotkeys";
}  // namespace

support::Outcome<void> register_hotkeys(framework::App& app, HotkeyStrategy strategy, const HotkeyConfig& config) {
    // Parsing comes before any change, so a bad text leaves the present hotkeys in place.
    auto hotkeys = config.parsed();
    if (!hotkeys) return std::unexpected(hotkeys.error());
    switch (strategy) {
        case HotkeyStrategy::Plugin: return plugin::register_shortcuts(app, *hotkeys);
        case HotkeyStrategy::GnomeKeybinding: {
            auto exe = support::fs::own_program();
            if (!exe) return std::unexpected(exe.error().text());
            // GNOME splits the command the way a shell would; each word is quoted so that no path can change
            // what runs.
            std::string program = support::utf8::repair(exe->native());
            std::vector<bl_platform::gnome::Binding> bindings;
            for (const auto& [target, accel] : *hotkeys) {
                std::string name(hotkey_name(target));
                // The name serves both as the label and as the argument after toggle, so the
                // program has to understand each hotkey_name on its command line.
                bindings.push_back({name, "Brimlatch: " + name, {program, "toggle", name}, accel});
            }
            bl_platform::gnome::GsettingsGio settings;
            auto applied = bl_platform::gnome::GnomeKeybindings(settings).apply(bindings);
            if (!applied) return std::unexpected(applied.error().message());
            return {};
        }
        case HotkeyStrategy::Manual:
            support::log::warn(
                kTarget, "no global hotkey mechanism for this session; bind `brimlatch toggle <target>` manually");
            return {};
    }
    return {};
}

void unregister_hotkeys(framework::App& app, HotkeyStrategy strategy) {
    // An Outcome<void> starts as success, so the manual strategy, with nothing to undo, logs
    // nothing.
    support::Outcome<void> done;
    if (strategy == HotkeyStrategy::Plugin) {
        done = plugin::unregister_shortcuts(app);
    } else if (strategy == HotkeyStrategy::GnomeKeybinding) {
        bl_platform::gnome::GsettingsGio settings;
        // Applying an empty list is how the bindings are taken away.
        auto applied = bl_platform::gnome::GnomeKeybindings(settings).apply({});
        if (!applied) done = std::unexpected(applied.error().message());
    }
    if (!done) support::log::warn(kTarget, "failed to unregister hotkeys", {{"error", done.error()}});
}

namespace plugin {

namespace {
support::Outcome<std::shared_ptr<framework::plugins::GlobalShortcuts>> service(framework::App& app) {
    auto shortcuts = app.plugins().global_shortcuts;
    if (!shortcuts) return std::unexpected(std::string("the global-shortcut service is not running"));
    return shortcuts;
}
}  // namespace

support::Outcome<void> register_shortcuts(
    framework::App& app, const std::vector<std::pair<windows::Target, bl_platform::accel::Accelerator>>& hotkeys) {
    auto shortcuts = service(app);
    if (!shortcuts) return std::unexpected(shortcuts.error());
    // One job on the main thread, so that two registrations never interleave.
    auto job = [&app, shortcuts = *shortcuts, hotkeys]() -> support::Outcome<void> {
        // The old set goes first, since a new one may reuse its combinations. The first refusal
        // ends the job, and shortcuts registered before it stay.
        if (auto cleared = shortcuts->unregister_all(); !cleared) return cleared;
        for (const auto& [target, accel] : hotkeys) {
            std::string text = bl_platform::accel::to_string(accel);
            auto made = shortcuts->register_shortcut(text, [&app, target](framework::plugins::ShortcutState state) {
                // Only the pressed state toggles, so that one press counts once.
                if (state == framework::plugins::ShortcutState::Pressed)
                    windows::toggle(app, target, bl_core::now_ms());
            });
            if (!made) return std::unexpected(text + ": " + made.error());
        }
        return {};
    };
    auto ran = framework::call_on_main(std::move(job));
    // Two results are nested here: ran tells whether the job could run on the main thread, *ran
    // how the registration went.
    if (!ran) return std::unexpected(ran.error().message());
    return *ran;
}

support::Outcome<void> unregister_shortcuts(framework::App& app) {
    auto shortcuts = service(app);
    if (!shortcuts) return std::unexpected(shortcuts.error());
    return (*shortcuts)->unregister_all();
}

}  // namespace plugin

}  // namespace brimlatch_lib::services::hotkeys
