#pragma once
// The prompt hook: a small script in the program's configuration folder, loaded from the start-up block, that
// carries version changes into terminals that are already open. At each prompt it makes the shell forget
// remembered command paths after the program changed a version, and with nvm it switches to the version pinned
// for the current folder or to nvm's default; when nothing changed it starts no process.
#include <filesystem>
#include <string>
#include <string_view>

#include "bl_runtimes/error.hpp"
#include "bl_runtimes/probe.hpp"

namespace bl_runtimes::hook {

// "brimlatch/shell" in the login shell's XDG_CONFIG_HOME, ".config" under home by default.
std::filesystem::path shell_dir(const probe::Probe& probe);
// "hook.sh" in that folder.
std::filesystem::path script_path(const probe::Probe& probe);
// The start-up line that loads the script when it is there, with "$HOME/" in front when it lies under home.
std::string line(const probe::Probe& probe);

// Writes the script, creating its folders.
Result<void> install(const probe::Probe& probe);
// Deletes the script and the change mark; what is already gone stays gone.
void remove(const probe::Probe& probe);
// Writes the text as the change mark ("changed"), which the next prompt of every hooked terminal compares.
Result<void> mark_changed(const probe::Probe& probe, std::string_view text);

}  // namespace bl_runtimes::hook
