/*
 * Brings the program's windows up, puts them away, and tells their pages when they appear. A
 * target becomes a window label and an optional tab; show() raises that window and emits the shown
 * event with its timings, while toggle() calls show() unless the window is already visible and
 * focused. Close requests, and loss of focus in the two popups, end in hide().
 */
#include "brimlatch_lib/windows/windows.hpp"

#include "brimlatch_lib/events.hpp"
#include "bl_core/clock.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::windows {

namespace {
constexpr std::string_view log_target = "brimlatch_lib::windows";
}

std::vector<framework::WindowConfig> window_configs() {
    framework::WindowConfig main{.label = std::string(kMainWindow), .title = "Brimlatch", .width = 900, .height = 600};
    framework::WindowConfig popup{.label = std::string(kNotePopup),
                                  .title = "Quick note",
                                  .width = 480,
                                  .height = 140,
                                  .decorations = false,
                                  .resizable = false,
                                  .always_on_top = true,
                                  .skip_taskbar = true,
                                  // Its page waits for the main one's, yet is there before a hotkey shows it.
                                  .page_load = framework::PageLoad::WhenIdle};
    // Copied while popup is complete, so the clipboard window also gets no frame, a fixed size,
    // the place on top and the idle page load; a later change to popup's flags reaches both.
    framework::WindowConfig clip = popup;
    clip.label = std::string(kClipPopup);
    clip.title = "Clipboard";
    clip.width = 520;
    clip.height = 420;
    return {main, popup, clip};
}

Place place(Target target) { return {names(target).label, names(target).tab}; }

support::json::Json to_json(const Shown& shown) {
    support::json::Json out = support::json::Json::object();
    out["sentAtMs"] = shown.sent_at_ms;
    out["shownAtMs"] = shown.shown_at_ms;
    // A target without a tab is sent as an explicit null, so the key is there either way.
    out["tab"] = shown.tab ? support::json::Json(*shown.tab) : support::json::Json(nullptr);
    return out;
}

void show(framework::App& app, Target target, std::uint64_t sent_ms) {
    auto [label, tab] = place(target);
    framework::Window* window = app.window(label);
    if (window == nullptr) {
        support::log::error(log_target, "window missing", {{"label", label}});
        return;
    }
    // Each step runs only if the one before succeeded, so the warning carries the first error. A
    // failure doesn't end the function: the wake and the event below still follow.
    auto shown = window->show();
    if (shown) shown = window->unminimize();
    if (shown) shown = window->focus();
    if (!shown) {
        support::log::warn(log_target, "failed to show window", {{"label", label}, {"error", shown.error().message()}});
    }
    if (target == Target::Notes || target == Target::QuickNote || target == Target::Main) {
        if (auto* sync = app.state<SyncWake>(); sync != nullptr && sync->wake) sync->wake();
    }
    Shown payload{sent_ms, std::uint64_t(bl_core::now_ms()), tab ? std::optional<std::string>(*tab) : std::nullopt};
    if (auto r = app.emit(label, std::string(events::kWindowShown), to_json(payload)); !r) {
        support::log::warn(log_target, "failed to emit shown", {{"label", label}, {"error", r.error().message()}});
    }
}

void toggle(framework::App& app, Target target, std::uint64_t sent_ms) {
    auto [label, tab] = place(target);
    framework::Window* window = app.window(label);
    if (window == nullptr) return;
    // A failed query counts as false, which leads to show() rather than to hiding.
    bool visible = window->is_visible().value_or(false);
    bool focused = window->has_focus().value_or(false);
    support::log::debug(log_target, "toggle", {{"label", label}, {"visible", visible}, {"focused", focused}});
    // A window that is visible behind another one is raised, not hidden; only one in front with
    // focus is put away.
    if (!(visible && focused)) {
        show(app, target, sent_ms);
        return;
    }
    // With a tab, the main window's page gets the tab's name and decides what to do; without one
    // the window is hidden here.
    if (tab) (void)app.emit(std::string(kMainWindow), std::string(events::kWindowToggleTab), std::string(*tab));
    else (void)window->hide();
}

void on_window_event(framework::Window& window, framework::WindowEvent event) {
    switch (event) {
        case framework::WindowEvent::CloseRequested: (void)window.hide(); break;
        case framework::WindowEvent::FocusLost:
            if (window.label() == kNotePopup || window.label() == kClipPopup) {
                support::log::debug(log_target, "popup lost focus, hiding", {{"label", window.label()}});
                (void)window.hide();
            }
            break;
        case framework::WindowEvent::PageReloaded:
            // The page starts afresh: a window the user sees is told so, as when it was first shown.
            if (window.is_visible().value_or(false)) {
                // One reading serves as both sent and shown time, so the page sees a delay of
                // zero.
                const auto now = std::uint64_t(bl_core::now_ms());
                (void)window.app().emit(window.label(), std::string(events::kWindowShown),
                                        to_json({now, now, std::nullopt}));
            }
            break;
    }
}

}  // namespace brimlatch_lib::windows
