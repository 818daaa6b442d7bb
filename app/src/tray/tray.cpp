#include "brimlatch_lib/tray/tray.hpp"

#include <string>
#include <vector>

#include <glib.h>

#include "bl_core/clock.hpp"
#include "brimlatch_lib/i18n/tr.hpp"
#include "brimlatch_lib/services/sysmon.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "framework/state.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::tray {

namespace {

using framework::plugins::MenuItem;
using framework::plugins::menu_separator;
using windows::Target;

constexpr std::string_view kTarget = "brimlatch_lib::tray";

// While an update is available the menu begins with it.
std::vector<MenuItem> main_menu(i18n::Lang lang, bool paused, const services::updater::UpdateStatus& update) {
    MenuItem recording;
    recording.id = std::string(kPauseItem);
    recording.text = std::string(i18n::tr(lang, "save-clipboard"));
    recording.checked = !paused;
    std::vector<MenuItem> items;
    if (const auto* found = std::get_if<services::updater::status::Available>(&update)) {
        MenuItem item = menu(lang, "update");
        item.text = i18n::fill(std::move(item.text), "{version}", found->version);
        items.push_back(std::move(item));
        items.push_back(menu_separator());
    }
    items.insert(items.end(),
                 {menu(lang, "quick-note"), menu(lang, "notes"), menu(lang, "clipboard"), menu(lang, "ports"),
                  menu_separator(), std::move(recording), menu_separator(), menu(lang, "main"), menu(lang, "quit")});
    return items;
}

// The clipboard service moves the mark of the menu's check item whenever recording is switched, from wherever
// it was switched; the icon is looked up each time, so the mark lands in whichever menu is current.
void hand_check_item(framework::App& app, state::AppState& state) {
    state.clipboard->set_tray_item([tray = app.plugins().tray](bool checked) {
        if (auto icon = tray ? tray->icon(kIconId) : nullptr) (void)icon->set_checked(std::string(kPauseItem), checked);
    });
}

void toggle_recording(framework::App& app) {
    framework::with_state<state::AppState>(app, kTarget, [&app](state::AppState& state) {
        // A pause whose end has passed counts as recording, so picking the item pauses again, now with no end.
        bool paused_now = state.clipboard->is_paused();
        auto done = state.clipboard->set_paused(*state.db, !paused_now, std::nullopt);
        if (done) return;
        support::log::error(kTarget, "failed to toggle clipboard pause", {{"error", done.error().message()}});
        // GTK moved the mark on the click; it must show what recording really is.
        if (auto icon = app.plugins().tray ? app.plugins().tray->icon(kIconId) : nullptr)
            (void)icon->set_checked(std::string(kPauseItem), !state.clipboard->is_paused());
    });
}

}  // namespace

std::filesystem::path icon_folder() { return std::filesystem::path(g_get_user_runtime_dir()) / "brimlatch-tray"; }

MenuItem menu(i18n::Lang lang, std::string_view id) {
    return framework::plugins::menu_item(std::string(id), std::string(i18n::tr(lang, id)));
}

std::expected<void, BuildError> build(framework::App& app, bool paused) {
    auto& tray = app.plugins().tray;
    if (!tray) return std::unexpected(BuildError(std::string("no tray")));
    auto built = framework::with_state<state::AppState>(
        app, kTarget, [&](state::AppState& state) -> std::expected<void, BuildError> {
            auto items = main_menu(state.lang(), paused, state.updater.status());
            hand_check_item(app, state);
            tray->set_right_to_left(i18n::right_to_left(state.lang()));
            auto icon = tray->add_icon(std::string(kIconId), [&app](std::string id) { on_menu(app, id); });
            if (!icon) return std::unexpected(BuildError(icon.error()));
            for (auto done : {(*icon)->set_tooltip(std::string(kTooltip)), (*icon)->set_menu(std::move(items))})
                if (!done) return std::unexpected(BuildError(done.error()));
            // The program's own icon, which its windows show too.
            if (const auto& picture = app.icon()) {
                const auto [width, height] = picture->size();
                auto shown = (*icon)->set_icon(static_cast<int>(width), static_cast<int>(height), picture->rgba());
                // Its picture is a file: a full disk arrives with its code, for the advice that fits.
                if (!shown) return std::unexpected(BuildError(shown.error()));
            }
            return {};
        });
    return built.value_or(std::unexpected(BuildError(std::string(framework::kStateNotManaged))));
}

void relabel(framework::App& app) {
    framework::with_state<state::AppState>(app, kTarget, [&app](state::AppState& state) {
        if (state.ai_usage) state.ai_usage->relabel();
        if (state.sysmon) services::sysmon::relabel(*state.sysmon);
        auto items = main_menu(state.lang(), state.clipboard->is_paused(), state.updater.status());
        hand_check_item(app, state);
        if (!app.plugins().tray) return;
        // Every icon's menu, the monitors' too, reads in the language's direction.
        app.plugins().tray->set_right_to_left(i18n::right_to_left(state.lang()));
        if (auto icon = app.plugins().tray->icon(kIconId)) (void)icon->set_menu(std::move(items));
    });
}

void on_menu(framework::App& app, std::string_view id) {
    const auto now = bl_core::now_ms();
    if (id == "quick-note") windows::show(app, Target::QuickNote, now);
    else if (id == "notes") windows::show(app, Target::Notes, now);
    else if (id == "clipboard") windows::show(app, Target::Clipboard, now);
    else if (id == "ports") windows::show(app, Target::Ports, now);
    else if (id == "main" || id == "update") windows::show(app, Target::Main, now);
    else if (id == kPauseItem) toggle_recording(app);
    else if (id == "quit") app.quit(0);
}

}  // namespace brimlatch_lib::tray
