#pragma once
// The clipboard commands: the history (list, search, delete, clear, pin), copying an entry back to the system
// clipboard, the recording pause, the status and the two auto-paste settings, pasting an entry into the focused
// window, what the auto-paste settings show and the virtual keyboard's device rule; and writing a text to the
// system clipboard, and the accessibility request, which has no work to do on this platform.
#include <cstdint>
#include <expected>
#include <string_view>

#include "bl_clipboard/error.hpp"
#include "brimlatch_lib/commands/cmd_error.hpp"
#include "brimlatch_lib/commands/dispatch.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "framework/app.hpp"

namespace brimlatch_lib::commands {

// An id no entry has is the page's to handle; database and file failures are ours.
template <>
struct CmdErrorFrom<bl_clipboard::Error> {
    static CmdError convert(const bl_clipboard::Error& error);
};

namespace clipboard {

// Adds the clipboard commands with their modes and arguments.
void register_commands(Dispatcher& dispatcher);

// The most entries a list or a search answers when the page names no limit.
inline constexpr std::uint32_t kDefaultLimit = 200;

// The command that sets up the virtual keyboard's access by hand, as the auto-paste settings show it.
inline constexpr std::string_view kSetupCommand =
    R"(echo 'KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"' | sudo tee )"
    R"(/etc/udev/rules.d/70-brimlatch-uinput.rules && sudo udevadm control --reload-rules && sudo udevadm trigger )"
    R"(--action=change --sysname-match=uinput && sudo udevadm settle)";

// Puts the entry back on the system clipboard, newest in the history, and answers whether pasting it takes
// Ctrl+V (a picture or files) rather than the text chord.
std::expected<bool, CmdError> copy_entry(framework::App& app, state::AppState& state, std::int64_t id);

}  // namespace clipboard
}  // namespace brimlatch_lib::commands
