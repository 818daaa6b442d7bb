#include "bl_runtimes/probe.hpp"

#include <fmt/format.h>

#include "adapter.hpp"
#include "bl_runtimes/run.hpp"
#include "path_parts.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "text.hpp"

namespace bl_runtimes::probe {

namespace {

constexpr std::string_view start_marker = "@@BL-PROBE@@";
constexpr std::string_view end_marker = "@@BL-PROBE-END@@";

constexpr std::string_view variables[] = {
    "NVM_DIR",       "RUSTUP_HOME",     "CARGO_HOME",      "UV_PYTHON_INSTALL_DIR", "UV_PYTHON_BIN_DIR",
    "XDG_DATA_HOME", "XDG_BIN_HOME",    "XDG_CONFIG_HOME", "XDG_CACHE_HOME",        "XDG_STATE_HOME",
    "MISE_DATA_DIR", "MISE_CONFIG_DIR", "MISE_CACHE_DIR",  "MISE_STATE_DIR",        "MISE_GLOBAL_CONFIG_FILE",
    "LOCALAPPDATA",  "APPDATA",
};

struct Executable {
    std::string_view name;
    std::string_view version_arg;
};
constexpr Executable executables[] = {
    {"node", "--version"}, {"python3", "--version"}, {"python", "--version"}, {"rustc", "--version"},
    {"go", "version"},     {"java", "-version"},     {"ruby", "--version"},   {"deno", "--version"},
    {"bun", "--version"},  {"php", "--version"},     {"uv", "--version"},     {"rustup", "--version"},
    {"mise", "--version"},
};

// A start-up file is a small text; one larger than this is not read for what it sources.
constexpr std::size_t max_login_bytes = 1 << 20;

// `first` runs before the script's own lines, as one more start-up file.
std::string script(std::string_view first) {
    // Start-up files that turn on `set -u` would otherwise end the script at the first variable that is unset.
    std::string s(first);
    s += "set +u\n";
    s += fmt::format("printf '%s\\n' '{}'\n", start_marker);
    s += "printf 'PATH\\t%s\\n' \"$PATH\"\n";
    for (auto var : variables) s += fmt::format("printf 'VAR\\t{0}\\t%s\\n' \"${{{0}}}\"\n", var);
    for (const auto& e : executables) {
        // Only a lookup that gives an absolute path is a real file; aliases, functions and builtins are not.
        // mise's activate defines a function named mise that runs the executable it puts on PATH: that one is
        // looked up on PATH alone (bash's type -P, zsh's whence -p).
        const std::string_view path_search =
            e.name == "mise"
                ? " case \"$p\" in /*) ;; *) p=$(type -P mise 2>/dev/null || whence -p mise 2>/dev/null);; esac;"
                : "";
        s += fmt::format(
            "p=$(command -v {0} 2>/dev/null);{2} case \"$p\" in /*) v=$(\"$p\" {1} 2>&1 </dev/null | head -n 1); "
            "printf 'BIN\\t{0}\\t%s\\t%s\\n' \"$p\" \"$v\";; esac\n",
            e.name, e.version_arg, path_search);
    }
    s += fmt::format("printf '%s\\n' '{}'\n", end_marker);
    return s;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (fields.size() < 3) {
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        fields.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    return fields;
}

}  // namespace

using detail::ascii_alnum;
using detail::ascii_digit;
using detail::lines_of;
using support::text::trim_ascii;

std::optional<std::string> Probe::value(std::string_view var) const {
    auto it = vars.find(std::string(var));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::filesystem::path Probe::dir(std::string_view var, const std::filesystem::path& relative) const {
    if (auto set = value(var)) return *set;
    return home / relative;
}

std::optional<std::filesystem::path> bash_login_skipping_rc(const std::filesystem::path& home) {
    for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
        auto text = support::fs::read_outside(home / name, max_login_bytes, support::fs::Links::Follow);
        if (!text && text.error().not_found()) continue;
        if (!text) return std::nullopt;  // bash reads this one and we cannot: say nothing we do not know
        for (auto line : lines_of(*text)) {
            line = trim_ascii(line);
            if (!line.starts_with('#') && line.find(".bashrc") != std::string_view::npos) return std::nullopt;
        }
        return home / name;
    }
    return home / ".profile";
}

Probe run(const std::filesystem::path& home, const std::optional<std::string>& shell, std::chrono::milliseconds limit) {
    Probe probe;
    probe.home = home;
    std::string program = "bash";
    probe.shell = "bash";
    if (shell && std::filesystem::path(*shell).filename() == "zsh") {
        program = *shell;
        probe.shell = "zsh";
    }
    // A login bash reads ~/.bashrc only when its login file sources it; a new terminal reads ~/.bashrc, and that is
    // where the program adds its lines, so the probe reads it as the terminal would.
    std::string first;
    if (probe.shell == "bash") {
        probe.login_skips_rc = bash_login_skipping_rc(home);
        const auto rc = (home / ".bashrc").string();
        if (probe.login_skips_rc) first = fmt::format("[ -r {0} ] && . {0}\n", support::text::shell_join({rc}));
    }
    run::SystemRunner runner(limit);
    run::Cmd cmd(program, {"-lic", script(first)});
    // A new terminal starts in the home folder, and start-up files may act on the folder they run in.
    cmd.cwd = home;
    auto outcome = runner.run_outcome(cmd, [](const std::string&) {});
    // The time limit kills the whole group, yet a shell that had already ended well ran the whole script: only
    // something it left in the background held the output open, and what the script printed stands.
    if (outcome && !outcome->cancelled && outcome->exit.success()) {
        auto parsed = parse_with(outcome->output, ':');
        probe.path = std::move(parsed.path);
        probe.vars = std::move(parsed.vars);
        probe.bins = std::move(parsed.bins);
    } else if (outcome && outcome->timed_out) {
        probe.timed_out = true;
    }
    return probe;
}

Parsed parse_with(std::string_view text, char separator) {
    Parsed parsed;
    auto start = text.find(start_marker);
    if (start == std::string_view::npos) return parsed;
    text.remove_prefix(start + start_marker.size());
    if (auto end = text.find(end_marker); end != std::string_view::npos) text = text.substr(0, end);
    while (!text.empty()) {
        auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto fields = split_fields(line);
        if (fields.size() < 2) continue;
        if (fields[0] == "PATH") {
            parsed.path.clear();
            std::string_view rest = fields[1];
            while (true) {
                auto sep = rest.find(separator);
                auto folder = rest.substr(0, sep);
                if (!folder.empty()) parsed.path.emplace_back(folder);
                if (sep == std::string_view::npos) break;
                rest.remove_prefix(sep + 1);
            }
        } else if (fields[0] == "VAR") {
            parsed.vars[std::string(fields[1])] = fields.size() > 2 ? std::string(fields[2]) : std::string();
        } else if (fields[0] == "BIN" && fields.size() >= 3) {
            parsed.bins[std::string(fields[1])] = Found{
                std::string(fields[2]), fields.size() > 3 ? std::string(trim_ascii(fields[3])) : std::string()};
        }
    }
    return parsed;
}

std::optional<std::string> version_in(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        bool may_begin = ascii_digit(text[i]) &&
                         (i == 0 || !ascii_alnum(text[i - 1]) || text[i - 1] == 'o' || text[i - 1] == 'v');
        if (!may_begin) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() &&
               (ascii_alnum(text[end]) || text[end] == '.' || text[end] == '+' || text[end] == '-'))
            ++end;
        auto run = text.substr(i, end - i);
        if (run.find('.') != std::string_view::npos) {
            while (!run.empty() && (run.back() == '.' || run.back() == '+' || run.back() == '-')) run.remove_suffix(1);
            return std::string(run);
        }
        i = end;
    }
    return std::nullopt;
}

bool same_dir(std::string_view a, std::string_view b) {
    auto pa = detail::path_parts(a);
    auto pb = detail::path_parts(b);
    return pa.absolute == pb.absolute && pa.names == pb.names;
}

}  // namespace bl_runtimes::probe
