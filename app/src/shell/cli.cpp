#include "brimlatch_lib/shell/cli.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bl_core/error.hpp"

namespace brimlatch_lib::shell {

namespace {

std::string unrecognized(std::string_view offending) {
    return fmt::format(
        "unrecognized arguments: {}\nusage: brimlatch [toggle|show] "
        "<notes|quick-note|clipboard|ports|versions|ai|system|main> | --background | quit",
        bl_core::quoted(offending));
}

std::string joined(std::span<const std::string> words) { return fmt::format("{}", fmt::join(words, " ")); }

}  // namespace

support::Outcome<CliCommand> CliCommand::parse(std::span<const std::string> words) {
    if (words.empty()) return CliCommand{Kind::Launch};
    if (words.size() == 1) {
        if (words[0] == "quit") return CliCommand{Kind::Quit};
        if (words[0] == kBackgroundArg) return CliCommand{Kind::Background};
        return std::unexpected(unrecognized(words[0]));
    }
    if (words.size() == 2 && (words[0] == "show" || words[0] == "toggle")) {
        auto target = windows::parse_target(words[1]);
        if (!target) return std::unexpected(unrecognized(words[1]));
        return CliCommand{words[0] == "show" ? Kind::Show : Kind::Toggle, *target};
    }
    return std::unexpected(unrecognized(joined(words)));
}

std::string CliCommand::debug() const {
    switch (kind) {
        case Kind::Launch: return "Launch";
        case Kind::Toggle: return fmt::format("Toggle({})", windows::target_name(target));
        case Kind::Show: return fmt::format("Show({})", windows::target_name(target));
        case Kind::Background: return "Background";
        case Kind::Quit: return "Quit";
    }
    return {};
}

}  // namespace brimlatch_lib::shell
