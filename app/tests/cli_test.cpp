/*
 * Table test of the command line parser: each row's words go through CliCommand::parse, render
 * turns the outcome into one string, and that string is compared with the expected one. Accepted
 * commands appear in their debug form. Refusals appear as the error text that error_over builds
 * from the quoted words and the usage line.
 */
#include "brimlatch_lib/shell/cli.hpp"
#include "support/outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlatch_lib::shell {
namespace {

// Starts with a line break, so in a refusal the usage stands on its own line below the quoted
// words.
constexpr std::string_view kUsage =
    "\nusage: brimlatch [toggle|show] <notes|quick-note|clipboard|ports|versions|ai|system|main> | --background | quit";

std::string render(const support::Outcome<CliCommand>& r) { return r ? r->debug() : "error: " + r.error(); }

// The caller passes the text already quoted and escaped: "foo" in its quotes gives error:
// unrecognized arguments: "foo", then the usage.
std::string error_over(std::string_view quoted) {
    return "error: unrecognized arguments: " + std::string(quoted) + std::string(kUsage);
}

TEST(CliParse, Table) {
    struct Case {
        std::vector<std::string> words;
        std::string expect;
    };
    // Words match exactly, including case and blanks, and a surplus word spoils an otherwise good
    // command. In the last row 1023 one-byte letters precede a two-byte é, so a cut at 1024 bytes
    // would split it; the é is dropped whole and 1023 letters remain.
    const Case cases[] = {
        {{}, "Launch"},
        {{"--background"}, "Background"},
        {{"quit"}, "Quit"},
        {{"show", "notes"}, "Show(Notes)"},
        {{"toggle", "note"}, "Toggle(Notes)"},
        {{"toggle", "quick-note"}, "Toggle(QuickNote)"},
        {{"toggle", "quicknote"}, "Toggle(QuickNote)"},
        {{"toggle", "capture"}, "Toggle(QuickNote)"},
        {{"show", "clipboard"}, "Show(Clipboard)"},
        {{"show", "clip"}, "Show(Clipboard)"},
        {{"show", "ports"}, "Show(Ports)"},
        {{"show", "port"}, "Show(Ports)"},
        {{"show", "ai"}, "Show(Ai)"},
        {{"show", "usage"}, "Show(Ai)"},
        {{"show", "versions"}, "Show(Versions)"},
        {{"show", "version"}, "Show(Versions)"},
        {{"show", "runtimes"}, "Show(Versions)"},
        {{"toggle", "system"}, "Toggle(System)"},
        {{"toggle", "sys"}, "Toggle(System)"},
        {{"show", "main"}, "Show(Main)"},
        // The offending text: the second word alone after show/toggle, otherwise every word.
        {{"show", "NOTES"}, error_over("\"NOTES\"")},
        {{"show", "foo"}, error_over("\"foo\"")},
        {{"show", " notes"}, error_over("\" notes\"")},
        {{"foo", "bar"}, error_over("\"foo bar\"")},
        {{"show"}, error_over("\"show\"")},
        {{""}, error_over("\"\"")},
        {{"quit", "now"}, error_over("\"quit now\"")},
        {{"Quit"}, error_over("\"Quit\"")},
        {{"--Background"}, error_over("\"--Background\"")},
        {{"Show", "notes"}, error_over("\"Show notes\"")},
        {{"show", "notes", "now"}, error_over("\"show notes now\"")},
        {{"say \"hi\"\n"}, error_over("\"say \\\"hi\\\"\\n\"")},
        {{"--help"}, "Help"},
        {{"--version"}, "Version"},
        {{"--help", "now"}, error_over("\"--help now\"")},
        {{"-h"}, error_over("\"-h\"")},
        // A handed-over word goes into the instance's log: it names the first KiB, ending on a whole character.
        {{std::string(2000, 'w')}, error_over("\"" + std::string(1024, 'w') + "\"")},
        {{"show", std::string(1023, 'w') + "\u00e9" + std::string(10, 'w')},
         error_over("\"" + std::string(1023, 'w') + "\"")},
    };
    for (const auto& c : cases) {
        // Rows have no names, so a failure prints the words; the remaining rows still run.
        EXPECT_EQ(render(CliCommand::parse(c.words)), c.expect) << ::testing::PrintToString(c.words);
    }
}

}  // namespace
}  // namespace brimlatch_lib::shell
