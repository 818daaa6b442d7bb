#pragma once
// The command-line words of a start: open, tray only, quit, or show or toggle one target. The same words come
// from a first start, from a second start's hand-over and from a desktop keybinding.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brimlatch_lib/windows/target.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::shell {

// The word of a tray-only start; a start at login passes it.
inline constexpr std::string_view kBackgroundArg = "--background";

struct CliCommand {
    enum class Kind { Launch, Toggle, Show, Background, Quit };

    Kind kind = Kind::Launch;
    windows::Target target = windows::Target::Main;  // meaningful for Toggle and Show only

    // The words after the program name. The error is the usage text naming the offending words.
    static support::Outcome<CliCommand> parse(std::span<const std::string> words);

    // As log fields show it: "Launch", "Toggle(Notes)", "Show(QuickNote)".
    std::string debug() const;

    bool operator==(const CliCommand&) const = default;
};

}  // namespace brimlatch_lib::shell
