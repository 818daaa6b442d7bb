#pragma once
// The command-line words of a start: open, tray only, quit, or show or toggle one target, or the usage or the
// version printed by the start itself. The same words come from a first start, from a second start's hand-over
// and from a desktop keybinding.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brimlatch_lib/windows/target.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::shell {

// The word of a tray-only start; a start at login passes it.
inline constexpr std::string_view kBackgroundArg = "--background";
inline constexpr std::string_view kUsage =
    "usage: brimlatch [toggle|show] <notes|quick-note|clipboard|ports|versions|ai|system|main> | --background | quit";

struct CliCommand {
    // Help and Version are answered by the start that got them, on its standard output; they never reach an
    // instance's windows.
    enum class Kind { Launch, Toggle, Show, Background, Quit, Help, Version };

    Kind kind = Kind::Launch;
    windows::Target target = windows::Target::Main;  // meaningful for Toggle and Show only

    // The words after the program name. The error is the usage text naming the offending words.
    static support::Outcome<CliCommand> parse(std::span<const std::string> words);

    // As log fields show it: "Launch", "Toggle(Notes)", "Show(QuickNote)".
    std::string debug() const;

    bool operator==(const CliCommand&) const = default;
};

// For Help and Version: prints the usage or the version to standard output and gives the exit code 0.
std::optional<int> answer_here(const CliCommand& command);

}  // namespace brimlatch_lib::shell
