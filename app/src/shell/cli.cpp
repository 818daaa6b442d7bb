/*
 * Turns the words of a command line into one command and answers those that need nothing but a
 * printed text. parse() accepts a few exact forms and returns an error with the usage text for the
 * rest. answer_here() prints the help or the version and gives the exit code, or gives nothing so
 * that the caller carries the command out.
 */
#include "brimlatch_lib/shell/cli.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brimlatch_lib/shell/forward.hpp"

namespace brimlatch_lib::shell {

namespace {

// A running instance logs this text for words handed over to it, which anyone of this user can make as long as
// the hand-over allows: it names only as much of them as a malformed line's log does.
std::string unrecognized(std::string_view offending) {
    return fmt::format("unrecognized arguments: {}\n{}", ipc::logged_text(offending), kUsage);
}

std::string joined(std::span<const std::string> words) { return fmt::format("{}", fmt::join(words, " ")); }

}  // namespace

// The number of words has to match too: "quit now" is refused, and the error names both words.
// "show" alone is refused as a single unknown word.
support::Outcome<CliCommand> CliCommand::parse(std::span<const std::string> words) {
    if (words.empty()) return CliCommand{Kind::Launch};
    if (words.size() == 1) {
        if (words[0] == "quit") return CliCommand{Kind::Quit};
        if (words[0] == kBackgroundArg) return CliCommand{Kind::Background};
        if (words[0] == "--help") return CliCommand{Kind::Help};
        if (words[0] == "--version") return CliCommand{Kind::Version};
        return std::unexpected(unrecognized(words[0]));
    }
    if (words.size() == 2 && (words[0] == "show" || words[0] == "toggle")) {
        auto target = windows::parse_target(words[1]);
        // The first word was right, so the error names just the target.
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
        case Kind::Help: return "Help";
        case Kind::Version: return "Version";
    }
    return {};
}

std::optional<int> answer_here(const CliCommand& command) {
    switch (command.kind) {
        case CliCommand::Kind::Help: fmt::print("{}\n", kUsage); break;
        case CliCommand::Kind::Version: fmt::print("brimlatch {}\n", BL_VERSION); break;
        default: return std::nullopt;
    }
    // Text still in the buffer would be lost if the process ended without the usual exit clean-up.
    std::fflush(stdout);
    return 0;
}

}  // namespace brimlatch_lib::shell
