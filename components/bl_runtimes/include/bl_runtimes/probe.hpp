#pragma once
// What a new terminal would have: the login shell is started once, interactively, with a script that prints its
// PATH, the variables the version managers read, and where each language executable is found with the first
// line of its version output.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bl_runtimes::probe {

struct Found {
    std::string path;     // absolute, as the shell's `command -v` printed it
    std::string version;  // first line of the version output, trimmed; empty when it printed nothing
};

struct Probe {
    std::filesystem::path home;               // as the caller passed it
    std::string shell;                        // "zsh" or "bash": the shell actually run
    std::vector<std::string> path;            // PATH folders in order, empty entries dropped
    std::map<std::string, std::string> vars;  // the variables the shell printed; a value may be empty
    std::map<std::string, Found> bins;
    // The start-up files took longer than the time limit, so nothing the shell would find is known.
    bool timed_out = false;
    // The file a login bash reads when it does not read ~/.bashrc, where the program's lines go. A new terminal
    // reads ~/.bashrc, so the probe read it too; login shells still skip it until this file sources it.
    std::optional<std::filesystem::path> login_skips_rc;

    // The variable's value when the shell had it set and not empty.
    std::optional<std::string> value(std::string_view var) const;
    // The variable's value when the shell had it set and not empty, else `relative` under home.
    std::filesystem::path dir(std::string_view var, const std::filesystem::path& relative) const;
};

constexpr std::chrono::seconds time_limit{12};

// Runs the login shell (zsh when `shell` names zsh, bash otherwise) for at most `limit`. It never fails: a shell
// that does not start, hangs, fails or prints no start marker gives a probe with nothing found.
Probe run(const std::filesystem::path& home, const std::optional<std::string>& shell,
          std::chrono::milliseconds limit = time_limit);

// The start-up file a login bash reads (the first of ~/.bash_profile, ~/.bash_login and ~/.profile that exists)
// when no line of it that is not a comment names .bashrc; ~/.profile when there is none of them.
std::optional<std::filesystem::path> bash_login_skipping_rc(const std::filesystem::path& home);

struct Parsed {
    std::vector<std::string> path;
    std::map<std::string, std::string> vars;
    std::map<std::string, Found> bins;
};

// Reads the script's lines between the start and end markers of the captured output; whatever the start-up
// files printed around them is ignored.
Parsed parse_with(std::string_view text, char separator);

// The first dotted version number in a text: 1.22.5 of "go version go1.22.5 linux/amd64", 20.11.0 of "v20.11.0".
std::optional<std::string> version_in(std::string_view text);

// Whether two paths name the same folder, component by component, without resolving links.
bool same_dir(std::string_view a, std::string_view b);

}  // namespace bl_runtimes::probe
