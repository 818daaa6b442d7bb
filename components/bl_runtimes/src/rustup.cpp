/*
 * Manages Rust toolchains by reading rustup's folders and settings directly and building rustup
 * command lines for changes. Detection settles the home folders and the binary; the other methods
 * work from those stored paths. Listing toolchains yields full folder names as ids and shortened
 * names as versions, and both the default lookup and the update check match against that list.
 * Pinning a project edits its toolchain file as text, so the rest of the file stays untouched.
 */
#include "bl_runtimes/rustup.hpp"

#include <algorithm>

#include "adapter.hpp"
#include "toml_lines.hpp"
#include "bl_runtimes/env.hpp"
#include "bl_runtimes/paths.hpp"
#include "bl_runtimes/version.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes {

namespace {

// Each marker has a dash on both sides, so an architecture counts only as a middle part of a
// toolchain name.
constexpr std::string_view target_markers[] = {
    "-x86_64-", "-aarch64-", "-i686-", "-armv7-", "-riscv64gc-", "-powerpc64le-", "-s390x-",
};

// Sort rank for a short name: dated nightlies such as nightly-2024-05-01 rank with nightly, and
// numbered versions such as 1.79.0 come last with rank 3.
int channel_rank(std::string_view version) {
    if (version == "stable") return 0;
    if (version == "beta") return 1;
    if (version.size() > 6 && version.starts_with("nightly")) return 2;
    return 3;
}

// Both views borrow from the text given to read_side, so they must be copied before that text goes
// away.
struct Side {
    std::string_view number;
    std::string_view date;
};

// "1.79.0 (129f3b996 2024-06-10)": the number 1.79.0 and the date 2024-06-10.
Side read_side(std::string_view text) {
    text = support::text::trim_ascii(text);
    Side side;
    side.number = text.substr(0, std::ranges::find_if(text, support::text::is_ascii_space) - text.begin());
    auto rest = text;
    while (rest.ends_with(')')) rest.remove_suffix(1);
    auto blank = rest.rfind(' ');
    // Without a blank there is no separate date, and the whole text stands in: "1.79.0" gives
    // 1.79.0 for both fields.
    side.date = blank == std::string_view::npos ? rest : rest.substr(blank + 1);
    return side;
}

}  // namespace

// env_file_text_ is built from home_, not from the already moved paths.home, so home_ must be
// declared before it in the class: members are initialised in declaration order, not in the order
// listed here.
Rustup::Rustup(Paths paths, std::vector<std::pair<std::string, std::string>> env, std::optional<std::string> version)
    : home_(std::move(paths.home)),
      bin_(std::move(paths.bin)),
      rustup_home_(std::move(paths.rustup_home)),
      cargo_bin_(paths.cargo_home / "bin"),
      env_file_text_(quoted_home_relative(home_, paths.cargo_home / "env")),
      env_(std::move(env)),
      version_(std::move(version)) {}

// A rustup found by the probe wins; otherwise the binary is looked for in cargo's bin folder,
// which covers a PATH without that folder. In the second case the version stays unset. Null means
// neither was found.
std::shared_ptr<const Rustup> Rustup::detect(const probe::Probe& probe) {
    Paths paths;
    paths.home = probe.home;
    paths.cargo_home = probe.dir("CARGO_HOME", ".cargo");
    std::optional<std::string> version;
    if (auto found = probe.bins.find("rustup"); found != probe.bins.end()) {
        paths.bin = found->second.path;
        version = probe::version_in(found->second.version);
    } else if (auto fixed = paths.cargo_home / "bin" / "rustup"; detail::is_regular_file(fixed)) {
        paths.bin = fixed;
    } else {
        return nullptr;
    }
    paths.rustup_home = probe.dir("RUSTUP_HOME", ".rustup");
    return std::make_shared<const Rustup>(std::move(paths), shell_env(probe, {"RUSTUP_HOME", "CARGO_HOME"}),
                                          std::move(version));
}

run::Cmd Rustup::cmd(std::vector<std::string> args) const {
    return detail::manager_cmd(bin_, std::move(args), env_, home_);
}

std::vector<Installed> Rustup::installed() const {
    std::vector<Installed> out;
    for (auto& e : detail::folder_entries(rustup_home_ / "toolchains")) {
        auto rustc = e.path / "bin" / "rustc";
        // A toolchain folder without its compiler, such as a partly removed one, is not listed.
        if (!detail::exists(rustc)) continue;
        out.push_back({e.name, std::string(rustup::short_name(e.name)), rustc.string(), dir_size(e.path), false});
    }
    // Channels first, then versions newest first.
    std::ranges::stable_sort(out, [](const Installed& a, const Installed& b) {
        int ra = channel_rank(a.version), rb = channel_rank(b.version);
        if (ra != rb) return ra < rb;
        return version_key(a.version) > version_key(b.version);
    });
    return out;
}

// Only the first default_toolchain line decides. A missing file, a missing key or a default that
// is not in the given list all give nullopt.
std::optional<std::string> Rustup::default_id(const std::vector<Installed>& installed) const {
    auto text = detail::read_text(rustup_home_ / "settings.toml");
    if (!text) return std::nullopt;
    for (auto line : detail::lines_of(*text)) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos || support::text::trim_ascii(line.substr(0, eq)) != "default_toolchain")
            continue;
        auto value = detail::strip_quotes(support::text::trim_ascii(line.substr(eq + 1)));
        // Written as stable or as stable-x86_64-unknown-linux-gnu, both find the installed stable.
        for (const auto& i : installed)
            if (i.id == value || i.version == value) return i.id;
        return std::nullopt;
    }
    return std::nullopt;
}

// The three channels are a fixed list, so the runner is not used and this cannot fail; the
// installed flag is left false here.
Result<std::vector<Available>> Rustup::available(run::Runner&) const {
    std::vector<Available> list;
    for (std::string_view channel : {"stable", "beta", "nightly"})
        list.push_back({std::string(channel), std::string(channel), std::nullopt, "", false});
    return list;
}

Result<run::Cmd> Rustup::command(Action action, std::string_view version) const {
    switch (action) {
        case Action::Install: return cmd({"toolchain", "install", std::string(version)});
        case Action::Uninstall: return cmd({"toolchain", "uninstall", std::string(version)});
        case Action::SetDefault: return cmd({"default", std::string(version)});
        case Action::InstallManager: break;
    }
    return std::unexpected(detail::action_not_for_adapter(id()));
}

// The flag keeps rustup from updating itself along with the toolchain.
std::optional<run::Cmd> Rustup::update_in_place(std::string_view version) const {
    return cmd({"update", "--no-self-update", std::string(version)});
}

std::string Rustup::project_content(std::string_view version) const {
    return "[toolchain]\nchannel = \"" + std::string(rustup::short_name(version)) + "\"\n";
}

// Tries three edits in turn: replace an existing channel value, add a channel to an existing
// [toolchain] table, or append a new table. The layout's offsets refer to the text as it was read,
// so each path makes a single change and returns.
Result<std::string> Rustup::project_edit(std::string_view version, std::string_view current) const {
    auto layout = detail::toml_layout(current);
    if (!layout)
        return std::unexpected(Error::invalid(
            "rust-toolchain.toml cannot be read as TOML, so it was left as it is: mend it or remove it, then pin again."));
    const std::string value = "\"" + std::string(rustup::short_name(version)) + "\"";
    std::string text(current);
    for (const auto& v : layout->values)
        if (v.table == "toolchain" && detail::strip_quotes(v.key) == "channel")
            return text.replace(v.begin, v.end - v.begin, value);
    // If the header is the last line and has no newline, one is added first: "[toolchain]" becomes
    // "[toolchain]", then channel = "stable" on its own line.
    for (const auto& t : layout->tables)
        if (t.name == "toolchain")
            return text.insert(t.body, (t.body == text.size() && !text.ends_with('\n') ? "\n" : "") +
                                           ("channel = " + value + "\n"));
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    return text + project_content(version);
}

bool Rustup::manages(const fs::path& path) const {
    return lies_under(path, cargo_bin_) || lies_under(path, rustup_home_);
}

bool Rustup::loaded(const probe::Probe& probe) const {
    return std::ranges::any_of(probe.path,
                               [&](const std::string& entry) { return probe::same_dir(entry, cargo_bin_.native()); });
}

// Guarded like nvm's line: a home without cargo's env file (rustup removed, or never set up there) must not
// greet every new shell with an error.
std::vector<std::string> Rustup::init_lines() const {
    return {"[ -s \"" + env_file_text_ + "\" ] && . \"" + env_file_text_ + "\""};
}

// Lines are gathered through the callback because a failed run returns only an error, which would
// lose the toolchains already reported.
std::optional<Result<std::vector<Update>>> Rustup::channel_updates(run::Runner& runner) const {
    std::string collected;
    auto output = runner.run(cmd({"check"}), [&](const std::string& line) { collected += line + "\n"; });
    auto updates = rustup::parse_check(collected, installed());
    // rustup check fails when one toolchain cannot be checked, yet still reports the others.
    if (output || !updates.empty()) return updates;
    // A " - " shows that at least one status line came through, so an empty list is a real answer;
    // without one, the run's error is returned.
    if (collected.find(" - ") != std::string::npos) return updates;
    return std::unexpected(output.error());
}

namespace rustup {

// Cuts the name at the first marker found: 1.79.0-x86_64-unknown-linux-gnu becomes 1.79.0. A name
// without a marker comes back whole. The result is a view into the argument.
std::string_view short_name(std::string_view name) {
    for (auto marker : target_markers)
        if (auto at = name.find(marker); at != std::string_view::npos) return name.substr(0, at);
    return name;
}

// Reads lines such as "stable-x86_64-unknown-linux-gnu - Update available : 1.78.0 (9b00956e5
// 2024-04-29) -> 1.79.0 (129f3b996 2024-06-10)", which yields 1.78.0 to 1.79.0. Lines that do not
// fit this shape are skipped, not treated as errors.
std::vector<Update> parse_check(std::string_view text, const std::vector<Installed>& installed) {
    std::vector<Update> out;
    for (auto line : detail::lines_of(text)) {
        // The blanks around the dash matter, since toolchain names contain dashes themselves.
        auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        auto rest = support::text::trim_ascii(line.substr(dash + 3));
        if (!detail::ascii_lower(rest).starts_with("update available")) continue;
        auto name = support::text::trim_ascii(line.substr(0, dash));
        // Names are compared with the full id, so a line about rustup itself matches no toolchain
        // and drops out.
        auto toolchain = std::ranges::find_if(installed, [&](const Installed& i) { return i.id == name; });
        if (toolchain == installed.end()) continue;
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) continue;
        auto arrow = rest.find("->", colon + 1);
        if (arrow == std::string_view::npos) continue;
        auto from = read_side(rest.substr(colon + 1, arrow - colon - 1));
        auto to = read_side(rest.substr(arrow + 2));
        if (to.number.empty()) continue;
        Update update{toolchain->id, std::string(from.number), toolchain->id, std::string(to.number)};
        // A nightly keeps its number from day to day: the dates tell the builds apart.
        if (from.number == to.number) {
            update.from_version += " " + std::string(from.date);
            update.to_version += " " + std::string(to.date);
        }
        out.push_back(std::move(update));
    }
    return out;
}

}  // namespace rustup

}  // namespace bl_runtimes
