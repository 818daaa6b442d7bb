#pragma once
// The program's own tray icon: a menu that opens the tools, switches clipboard recording, and quits. Its texts
// follow the UI language; the menu is built anew whenever the language changes.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "brimlatch_lib/i18n/lang.hpp"
#include "framework/app.hpp"
#include "support/os_error.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::tray {

inline constexpr std::string_view kIconId = "brimlatch";
inline constexpr std::string_view kTooltip = "Brimlatch";
// The check item of clipboard recording: checked while recording is on.
inline constexpr std::string_view kPauseItem = "pause_clipboard";

// Where the tray's icon pictures go: a folder of this user's runtime folder.
std::filesystem::path icon_folder();

// A plain item: that id, and the text of that id in lang (empty for an id the text table lacks).
framework::plugins::MenuItem menu(i18n::Lang lang, std::string_view id);

// Why the icon could not be made: the tray's own words, or the system's error of its picture file, whose code (a
// full disk) chooses the advice.
using BuildError = std::variant<std::string, support::OsError>;

// The main icon with its menu, once at start-up; paused is whether recording was paused at start. Fails when the
// tray cannot take the icon.
std::expected<void, BuildError> build(framework::App& app, bool paused);

// Builds every tray menu again in the current language. Any thread; it never waits for the main loop.
void relabel(framework::App& app);

// What picking an item of the main menu does; on the main thread.
void on_menu(framework::App& app, std::string_view id);

}  // namespace brimlatch_lib::tray
