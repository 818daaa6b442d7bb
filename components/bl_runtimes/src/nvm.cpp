/*
 * Works with nvm, which is a shell function and no executable, by reading its folder and by
 * building bash commands that source nvm.sh first. Installed versions come from versions/node and
 * the default from the alias files, which may name one another; both need no shell. The remote
 * list runs nvm and parses its output line by line, while changes are returned as commands for the
 * caller to run. The installed list must be newest first when the default is resolved.
 */
#include "bl_runtimes/nvm.hpp"

#include <algorithm>

#include "adapter.hpp"
#include "bl_runtimes/paths.hpp"
#include "bl_runtimes/version.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes {

namespace {

// nvm switches to its default version when sourced; --no-use leaves PATH alone for the one command.
constexpr std::string_view script_prefix = ". \"$NVM_DIR/nvm.sh\" --no-use && ";
// Alias files can lead back to each other, and this ends such a circle: at most five texts are
// resolved, the one in default included, and a sixth gives none.
constexpr std::size_t alias_depth_limit = 5;

std::string_view without_leading_v(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return text;
}

}  // namespace

// dir_text_ is built from the members because the parameters have been moved from by then, so
// home_ and dir_ must be declared before it.
Nvm::Nvm(fs::path home, fs::path dir)
    : home_(std::move(home)), dir_(std::move(dir)), dir_text_(quoted_home_relative(home_, dir_)) {}

std::shared_ptr<const Nvm> Nvm::detect(const probe::Probe& probe) {
    auto dir = probe.dir("NVM_DIR", ".nvm");
    if (!detail::is_regular_file(dir / "nvm.sh")) return nullptr;
    return std::make_shared<const Nvm>(probe.home, std::move(dir));
}

fs::path Nvm::versions_dir() const { return dir_ / "versions" / "node"; }

// The text is run as shell code, so a version must never be pasted into it; command() passes it as
// an argument instead.
run::Cmd Nvm::script(std::string_view text) const {
    run::Cmd cmd("bash", {"-c", std::string(script_prefix) + std::string(text), "brimlatch"});
    cmd.env("NVM_DIR", dir_.string());
    cmd.cwd = home_;
    return cmd;
}

std::optional<std::string> Nvm::version() const {
    auto text = detail::read_text(dir_ / "package.json");
    if (!text) return std::nullopt;
    auto json = support::json::parse(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto it = json->find("version");
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<Installed> Nvm::installed() const {
    std::vector<Installed> out;
    for (auto& e : detail::folder_entries(versions_dir())) {
        auto node = e.path / "bin" / "node";
        if (!detail::exists(node)) continue;  // a broken install
        // For the folder v20.11.1 the id keeps the v and the version shown is 20.11.1.
        out.push_back({e.name, std::string(without_leading_v(e.name)), node.string(), dir_size(e.path), false});
    }
    detail::newest_first(out, &Installed::id);
    return out;
}

std::optional<std::string> Nvm::default_id(const std::vector<Installed>& installed) const {
    auto text = detail::read_text(dir_ / "alias" / "default");
    if (!text) return std::nullopt;
    return resolve(*text, installed, 0);
}

// Follows an alias to an installed id. When default holds lts/iron and the file alias/lts/iron
// holds v20.11.1, the second round matches the numbers 20, 11 and 1 against the installed list.
std::optional<std::string> Nvm::resolve(std::string_view text, const std::vector<Installed>& installed,
                                        std::size_t depth) const {
    // An alias file usually ends in a line feed, which would otherwise become part of the next
    // file name.
    text = support::text::trim_ascii(text);
    if (depth >= alias_depth_limit || text.empty()) return std::nullopt;
    if (text == "node" || text == "stable") {
        if (installed.empty()) return std::nullopt;
        return installed.front().id;
    }
    auto follow = [&]() -> std::optional<std::string> {
        // An alias names a file under "alias"; lts/iron is the file iron in the folder lts.
        auto content = detail::read_text((dir_ / "alias").string() + "/" + std::string(text));
        if (!content) return std::nullopt;
        return resolve(*content, installed, depth + 1);
    };
    // Tested before the numbers, so that digits in such a name are not taken for a version.
    if (text.starts_with("lts/")) return follow();
    auto key = version_key(text);
    // Without numbers the text can only be the name of another alias.
    if (key.empty()) return follow();
    return detail::first_with_key_prefix(installed, key);
}

Result<std::vector<Available>> Nvm::available(run::Runner& runner) const {
    auto output = runner.run(script("nvm ls-remote"), [](const std::string&) {});
    if (!output) return std::unexpected(output.error());
    std::vector<Available> list;
    for (auto line : detail::lines_of(*output))
        if (auto entry = nvm::parse_ls_remote(line)) list.push_back(std::move(*entry));
    // nvm prints the oldest first, and the check below needs the newest at the front.
    std::ranges::reverse(list);
    // Only the newest is looked at: when it is an LTS release, nothing is the plain latest.
    if (!list.empty() && !list.front().tag) list.front().tag = "latest";
    return list;
}

Result<run::Cmd> Nvm::command(Action action, std::string_view version) const {
    std::string_view text;
    switch (action) {
        case Action::Install: text = "nvm install \"$1\""; break;
        case Action::Uninstall: text = "nvm uninstall \"$1\""; break;
        case Action::SetDefault: text = "nvm alias default \"$1\""; break;
        case Action::InstallManager: return std::unexpected(detail::action_not_for_adapter(id()));
    }
    auto cmd = script(text);
    // Lands behind the "brimlatch" that fills $0, and so becomes the "$1" of the text above.
    cmd.args.emplace_back(version);
    return cmd;
}

std::string Nvm::project_content(std::string_view version) const { return std::string(version) + "\n"; }

bool Nvm::manages(const fs::path& path) const { return lies_under(path, versions_dir()); }

// A loaded nvm shows on PATH only through the bin folder of the version in use.
bool Nvm::loaded(const probe::Probe& probe) const {
    return std::ranges::any_of(probe.path, [&](const std::string& entry) { return lies_under(entry, versions_dir()); });
}

std::vector<std::string> Nvm::init_lines() const {
    // The export comes first because the second line reads NVM_DIR; its -s test keeps a new shell
    // quiet once nvm is gone.
    return {"export NVM_DIR=\"" + dir_text_ + "\"", "[ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\""};
}

namespace nvm {

// The line "-> v20.11.1 (Latest LTS: Iron)" gives the id v20.11.1, the version 20.11.1 and the tag
// "LTS: Iron".
std::optional<Available> parse_ls_remote(std::string_view line) {
    line = support::text::trim_ascii(line);
    while (line.starts_with("->")) line.remove_prefix(2);
    line = support::text::trim_ascii(line);
    auto word = line.substr(0, std::ranges::find_if(line, support::text::is_ascii_space) - line.begin());
    // Drops entries of another form, such as iojs-v3.3.1.
    if (word.empty() || !word.starts_with('v')) return std::nullopt;
    auto version = without_leading_v(word);
    if (version_key(version).size() != 3) return std::nullopt;
    std::optional<std::string> tag;
    if (auto open = line.find('('); open != std::string_view::npos) {
        auto inside = line.substr(open + 1);
        while (inside.ends_with(')')) inside.remove_suffix(1);
        std::string text(support::text::trim_ascii(inside));
        // Replaces the 10 characters of "Latest LTS" and searches on behind the 3 just written.
        for (auto at = text.find("Latest LTS"); at != std::string::npos; at = text.find("Latest LTS", at + 3))
            text.replace(at, 10, "LTS");
        if (text.starts_with("LTS")) tag = std::move(text);
    }
    return Available{std::string(word), std::string(version), std::move(tag), "", false};
}

}  // namespace nvm

}  // namespace bl_runtimes
