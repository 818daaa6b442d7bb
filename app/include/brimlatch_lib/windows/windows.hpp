#pragma once
// The three windows of the program and the two ways every caller brings a tool up: show, and toggle.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlatch_lib/windows/target.hpp"
#include "framework/app.hpp"
#include "support/json.hpp"

namespace brimlatch_lib::windows {


// The window list of the application's configuration, in creation order: "main", "note-popup", "clip-popup".
std::vector<framework::WindowConfig> window_configs();

// The window label of a target and the tab of the main window it stands for (none for the popups and Main).
struct Place {
    std::string_view label;
    std::optional<std::string_view> tab;
};
Place place(Target target);

// The payload of "window://shown".
struct Shown {
    std::uint64_t sent_at_ms;   // when the request was made
    std::uint64_t shown_at_ms;  // right after the window was shown
    std::optional<std::string> tab;
};
support::json::Json to_json(const Shown& shown);

// How show wakes note sync. The set-up step manages one beside the application state; without it (before the
// state exists) show wakes nothing.
struct SyncWake {
    std::function<void()> wake;
};

// Shows, unminimizes and focuses the target's window and tells its page "window://shown". For Notes, QuickNote
// and Main it also wakes note sync. Any thread; failures are logged, never returned.
void show(framework::App& app, Target target, std::uint64_t sent_ms);

// Shows the target's window, or, when it is visible and focused already, hides it (targets without a tab) or
// asks the main page to switch to or hide the tab ("window://toggle-tab"). Any thread.
void toggle(framework::App& app, Target target, std::uint64_t sent_ms);

// The window event hook of the application: a close request hides the window; a popup that loses the focus
// hides too; a page loaded again in a window that shows is told it is shown.
void on_window_event(framework::Window& window, framework::WindowEvent event);

}  // namespace brimlatch_lib::windows
