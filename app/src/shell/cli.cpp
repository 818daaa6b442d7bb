#include "brimlatch_lib/shell/cli.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bl_core/error.hpp"

namespace brimlatch_lib::shell {

namespace {

constexpr std::array<std::pair<std::string_view, Target>, 17> kWords{{
    {"notes", Target::Notes},        {"note", Target::Notes},
    {"quick-note", Target::QuickNote}, {"quicknote", Target::QuickNote}, {"capture", Target::QuickNote},
    {"clipboard", Target::Clipboard}, {"clip", Target::Clipboard},
    {"ports", Target::Ports},        {"port", Target::Ports},
    {"ai", Target::Ai},              {"usage", Target::Ai},
    {"versions", Target::Versions},  {"version", Target::Versions}, {"runtimes", Target::Versions},
    {"system", Target::System},      {"sys", Target::System},
    {"main", Target::Main},
}};

std::string unrecognized(std::string_view offending) {
    return fmt::format(
        "unrecognized arguments: {}\nusage: brimlatch [toggle|show] "
        "<notes|quick-note|clipboard|ports|versions|ai|system|main> | --background | quit",
        bl_core::quoted(offending));
}

std::string joined(std::span<const std::string> words) { return fmt::format("{}", fmt::join(words, " ")); }

}  // namespace

std::optional<Target> parse_target(std::string_view word) {
    for (const auto& [w, target] : kWords) {
        if (w == word) return target;
    }
    return std::nullopt;
}

std::string_view target_name(Target target) {
    switch (target) {
        case Target::Notes: return "Notes";
        case Target::QuickNote: return "QuickNote";
        case Target::Clipboard: return "Clipboard";
        case Target::Ports: return "Ports";
        case Target::Ai: return "Ai";
        case Target::Versions: return "Versions";
        case Target::System: return "System";
        case Target::Main: return "Main";
    }
    return {};
}

std::expected<CliCommand, std::string> CliCommand::parse(std::span<const std::string> words) {
    if (words.empty()) return CliCommand{Kind::Launch};
    if (words.size() == 1) {
        if (words[0] == "quit") return CliCommand{Kind::Quit};
        if (words[0] == "--background") return CliCommand{Kind::Background};
        return std::unexpected(unrecognized(words[0]));
    }
    if (words.size() == 2 && (words[0] == "show" || words[0] == "toggle")) {
        auto target = parse_target(words[1]);
        if (!target) return std::unexpected(unrecognized(words[1]));
        return CliCommand{words[0] == "show" ? Kind::Show : Kind::Toggle, *target};
    }
    return std::unexpected(unrecognized(joined(words)));
}

std::string CliCommand::debug() const {
    switch (kind) {
        case Kind::Launch: return "Launch";
        case Kind::Toggle: return fmt::format("Toggle({})", target_name(target));
        case Kind::Show: return fmt::format("Show({})", target_name(target));
        case Kind::Background: return "Background";
        case Kind::Quit: return "Quit";
    }
    return {};
}

}  // namespace brimlatch_lib::shell
