/*
 * Turns a shell probe into one shared, read-only description of a mise installation, from which a
 * MiseTool answers for a single language. Installed versions and the default are read straight
 * from mise's folders and global configuration, without starting mise; only the list of available
 * versions runs it. Installing, removing and pinning are returned as commands for the caller to
 * run. The default lookup expects the installed list newest first, as installed() leaves it. The
 * installer stands apart and needs no detected mise.
 */
#include "bl_runtimes/mise.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "adapter.hpp"
#include "bl_runtimes/env.hpp"
#include "bl_runtimes/paths.hpp"
#include "bl_runtimes/version.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes {

namespace {

// Searched for anywhere in the lower-cased version, so each must be in lower case itself:
// 3.14.0RC1 becomes 3.14.0rc1 and matches "rc".
constexpr std::string_view pre_release_markers[] = {"rc", "beta", "alpha", "-ea", "dev", "preview", "nightly"};

bool is_pre_release(std::string_view version) {
    auto lower = detail::ascii_lower(version);
    return std::ranges::any_of(pre_release_markers,
                               [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// The version text of a [tools] value: "20", ["20", "18"], { version = "lts" } and a bare 20 give 20, 20, lts
// and 20.
std::optional<std::string_view> tools_value(std::string_view value) {
    // Skips the key of an inline table, 7 being the length of "version": { version = "lts" } is
    // cut down to "lts" } with its quotes, which the loop below then reads.
    if (auto at = value.find("version"); at != std::string_view::npos) {
        value.remove_prefix(at + 7);
        while (!value.empty() && (support::text::is_ascii_space(value.front()) || value.front() == '='))
            value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.front() == '[' || value.front() == '{' || support::text::is_ascii_space(value.front())))
        value.remove_prefix(1);
    // Each pass looks at the text up to the next quote and steps over it when it is blank or holds
    // list punctuation. From "20", "18"] the first piece is empty and the second is 20, which is
    // returned; a bare 20 has no quote and is returned whole.
    while (true) {
        auto quote = value.find_first_of("'\"");
        auto piece = value.substr(0, quote);
        if (!support::text::trim_ascii(piece).empty() && piece.find_first_of(",]}") == std::string_view::npos)
            return support::text::trim_ascii(piece);
        // Nothing but punctuation was left, as for an empty list [].
        if (quote == std::string_view::npos) return std::nullopt;
        value.remove_prefix(quote + 1);
    }
}

// Every expansion is quoted, values arrive as positional parameters ("$1" the target folder, "$2" the release
// site), and curl speaks https alone, redirects included.
constexpr std::string_view installer_script = R"sh(set -eu
folder=$1
site=$2
case "$(uname -m)" in
  x86_64) arch=x64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *)
    echo "mise has no build for $(uname -m)" >&2
    exit 1
    ;;
esac
case "$(uname -s)" in
  Darwin) os=macos ;;
  *) os=linux ;;
esac
latest=$(curl --proto =https --proto-redir =https -fsSLo /dev/null -w '%{url_effective}' "$site/releases/latest")
tag=${latest##*/}
case "$tag" in
  v[0-9]*) ;;
  *)
    echo "could not find the latest mise release" >&2
    exit 1
    ;;
esac
file="mise-$tag-$os-$arch"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "Downloading $file"
curl --proto =https --proto-redir =https -fL --progress-bar -o "$tmp/mise" "$site/releases/download/$tag/$file"
curl --proto =https --proto-redir =https -fsSL -o "$tmp/SHASUMS256.txt" "$site/releases/download/$tag/SHASUMS256.txt"
expected=$(name="./$file" awk '$2 == ENVIRON["name"] { print $1; exit }' "$tmp/SHASUMS256.txt")
if command -v sha256sum >/dev/null 2>&1; then
  actual=$(sha256sum "$tmp/mise" | awk '{ print $1 }')
else
  actual=$(shasum -a 256 "$tmp/mise" | awk '{ print $1 }')
fi
if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
  echo "checksum does not match for $file" >&2
  exit 1
fi
mkdir -p "$folder"
install -m 0755 "$tmp/mise" "$folder/mise"
echo "Installed mise $tag in $folder"
)sh";

}  // namespace

// Returns null when there is no mise. One the probe did not find, but whose file exists in a usual
// place, is still accepted, though without a version, since nothing here runs it.
std::shared_ptr<const Mise> Mise::detect(const probe::Probe& probe) {
    auto mise = std::make_shared<Mise>();
    mise->home = probe.home;
    if (auto found = probe.bins.find("mise"); found != probe.bins.end()) {
        mise->bin = found->second.path;
        mise->version = probe::version_in(found->second.version);
    } else {
        // The order matters: the first place that holds a regular file wins.
        for (const char* place : {".local/bin", ".local/share/mise/bin", ".cargo/bin"}) {
            if (auto candidate = probe.home / place / "mise"; detail::is_regular_file(candidate)) {
                mise->bin = candidate;
                break;
            }
        }
        if (mise->bin.empty()) return nullptr;
    }
    // mise's own variable names the folder itself, while the XDG one names its parent:
    // XDG_DATA_HOME=/d gives /d/mise, and with neither set it is .local/share/mise under home.
    if (auto data = probe.value("MISE_DATA_DIR")) mise->data_dir = *data;
    else mise->data_dir = probe.dir("XDG_DATA_HOME", ".local/share") / "mise";
    fs::path config_dir;
    if (auto config = probe.value("MISE_CONFIG_DIR")) config_dir = *config;
    else config_dir = probe.dir("XDG_CONFIG_HOME", ".config") / "mise";
    // This variable names the file, not a folder, so it overrides whatever config_dir came to.
    if (auto file = probe.value("MISE_GLOBAL_CONFIG_FILE")) mise->config_file = *file;
    else mise->config_file = config_dir / "config.toml";
    // The variables that decided the folders above go along with each command, so that mise works
    // on the same folders that are read here. Unset and empty ones are left out.
    mise->env = shell_env(probe, {"MISE_DATA_DIR", "MISE_CONFIG_DIR", "MISE_CACHE_DIR", "MISE_STATE_DIR",
                                  "MISE_GLOBAL_CONFIG_FILE", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                  "XDG_STATE_HOME"});
    // No MISE_YES: it would answer mise's trust question for the user, and a project's configuration can run
    // code in every later shell there. With nobody at the terminal mise refuses instead, and says why.
    mise->bin_text = quoted_home_relative(probe.home, mise->bin);
    mise->shell = probe.shell;
    return mise;
}

run::Cmd Mise::cmd(std::vector<std::string> args) const { return detail::manager_cmd(bin, std::move(args), env, home); }

std::vector<Installed> MiseTool::installed() const {
    std::vector<Installed> out;
    const auto folder = mise_->data_dir / "installs" / lang_;
    for (auto& e : detail::folder_entries(folder)) {
        // mise keeps links such as 20 -> 20.11.1 beside the real folders, and hidden folders while it works.
        if (e.name.starts_with('.')) continue;
        // The folder name serves as both id and version. This test comes first because it is false
        // for links, which need the closer look below.
        if (detail::is_real_dir(e.path)) {
            out.push_back({e.name, e.name, e.path.string(), dir_size(e.path), false});
            continue;
        }
        // `mise link` adds a version as a link to a folder of the user's, outside the installs: that folder is
        // theirs, so it counts no bytes of mise's.
        std::error_code ec;
        auto target = fs::read_symlink(e.path, ec);
        // Reading the link fails for a plain file, and is_directory follows the link, so it is
        // false when the target is gone; both are passed over.
        if (ec || !fs::is_directory(e.path, ec)) continue;
        // Its aliases (20 -> ./20.11.1, latest) lead to another entry of the folder.
        auto leads_to = (target.is_absolute() ? target : folder / target).lexically_normal();
        // Compared as text after normalising: 20 -> ./20.11.1 has this folder as its parent and is
        // skipped, as it would list one version twice, while a link to /opt/node-20 has the parent
        // /opt and is kept.
        if (leads_to.parent_path() == folder.lexically_normal()) continue;
        out.push_back({e.name, e.name, e.path.string(), 0, false});
    }
    detail::newest_first(out, &Installed::id);
    return out;
}

// Reads the global configuration line by line instead of asking mise. The result is an id from the
// given list, or none when the file cannot be read, the language is not in it, or nothing
// installed fits.
std::optional<std::string> MiseTool::default_id(const std::vector<Installed>& installed) const {
    auto text = detail::read_text(mise_->config_file);
    if (!text) return std::nullopt;
    bool in_tools = false;
    for (auto raw : detail::lines_of(*text)) {
        auto line = support::text::trim_ascii(raw);
        if (line.starts_with('[')) {
            // Only the exact header opens the section; any other one, [tools.node] included,
            // closes it again.
            in_tools = line == "[tools]";
            continue;
        }
        auto eq = line.find('=');
        if (!in_tools || eq == std::string_view::npos) continue;
        if (detail::strip_quotes(support::text::trim_ascii(line.substr(0, eq))) != lang_) continue;
        // The first entry of the language decides, even when it names nothing installed.
        auto wanted = tools_value(support::text::trim_ascii(line.substr(eq + 1)));
        if (!wanted) return std::nullopt;
        // The front is the newest only because the list arrives sorted by installed().
        if (*wanted == "latest") {
            if (installed.empty()) return std::nullopt;
            return installed.front().id;
        }
        // An exact id goes before a match by numbers: with 20.11.1 and a linked 20 both installed,
        // "20" means the linked one although 20.11.1 sorts ahead of it.
        for (const auto& i : installed)
            if (i.id == *wanted) return i.id;
        auto key = version_key(*wanted);
        // An empty key is a prefix of every version, so going on would pick the newest one for a
        // text without numbers.
        if (key.empty()) return std::nullopt;
        // With 22.1.0, 20.11.1 and 20.9.0 installed, "20" gives 20.11.1, the first in the list
        // that begins with 20.
        return detail::first_with_key_prefix(installed, key);
    }
    return std::nullopt;
}

Result<std::vector<Available>> MiseTool::available(run::Runner& runner) const {
    auto output = runner.run(mise_->cmd({"ls-remote", lang_}), [](const std::string&) {});
    if (!output) return std::unexpected(output.error());
    std::vector<Available> list;
    for (auto raw : detail::lines_of(*output)) {
        auto line = support::text::trim_ascii(raw);
        // Lines that validate_version rejects are skipped and are no error, so output with nothing
        // else in it gives an empty list.
        if (line.empty() || !validate_version(line)) continue;
        std::optional<std::string> tag;
        if (is_pre_release(line)) tag = "pre-release";
        list.push_back({std::string(line), std::string(line), std::move(tag), "", false});
    }
    // mise lists the oldest first.
    std::ranges::reverse(list);
    // Must follow the reversal, so that the first untagged entry is the newest release: of
    // 3.14.0rc1 and 3.13.2, the first already has its pre-release tag and 3.13.2 becomes "latest".
    detail::tag_first_untagged(list);
    return list;
}

Result<run::Cmd> MiseTool::command(Action action, std::string_view version) const {
    switch (action) {
        case Action::Install: return mise_->cmd({"install", tool_at(version)});
        case Action::Uninstall: return mise_->cmd({"uninstall", tool_at(version)});
        // This writes the version into mise's global configuration, the file default_id reads.
        case Action::SetDefault: return mise_->cmd({"use", "--global", tool_at(version)});
        case Action::InstallManager: break;
    }
    return std::unexpected(detail::action_not_for_adapter(id()));
}

// The whole text of a new file: for node and 20.11.1, a [tools] header and the line node =
// "20.11.1".
std::string MiseTool::project_content(std::string_view version) const {
    return "[tools]\n" + lang_ + " = \"" + std::string(version) + "\"\n";
}

// Commands start in the home folder, so --path has to name the project's file; mise then edits it
// itself.
std::optional<run::Cmd> MiseTool::project_command(const fs::path& folder, std::string_view version) const {
    return mise_->cmd({"use", "--path", (folder / "mise.toml").string(), tool_at(version)});
}

Error MiseTool::project_failure(const fs::path& pin, Error error) const {
    // Recognised by mise's own wording; every other error goes back untouched.
    if (error.kind != Error::Kind::Failed || error.detail.find("not trusted") == std::string::npos) return error;
    return Error::failed(
        fmt::format("mise does not trust {0}, so nothing was pinned: a trusted file may run code in "
                    "every shell opened there. If you trust it, run `mise trust {1}` and pin again.",
                    pin.string(), support::text::shell_join({pin.string()})));
}

bool MiseTool::manages(const fs::path& path) const {
    return lies_under(path, mise_->data_dir / "shims") || lies_under(path, mise_->data_dir / "installs");
}

// Either way of using mise counts: the shims folder itself on PATH, or a folder inside installs,
// such as installs/node/20.11.1/bin, which activation puts there.
bool MiseTool::loaded(const probe::Probe& probe) const {
    auto shims = mise_->data_dir / "shims";
    auto installs = mise_->data_dir / "installs";
    return std::ranges::any_of(probe.path, [&](const std::string& e) { return probe::same_dir(e, shims.native()); }) ||
           std::ranges::any_of(probe.path, [&](const std::string& e) { return lies_under(e, installs); });
}

// Any shell but zsh gets the bash form. bin_text is already escaped for double quotes, and quotes
// inside $( ) start afresh, so the nested pair in eval "$("$HOME/.local/bin/mise" activate zsh)"
// is sound.
std::vector<std::string> MiseTool::init_lines() const {
    std::string_view shell = mise_->shell == "zsh" ? "zsh" : "bash";
    return {"eval \"$(\"" + mise_->bin_text + "\" activate " + std::string(shell) + ")\""};
}

std::vector<fs::path> MiseTool::path_dirs() const {
    std::vector<fs::path> dirs{mise_->data_dir / "shims"};
    if (mise_->bin.has_parent_path()) dirs.push_back(mise_->bin.parent_path());
    return dirs;
}

namespace mise {

run::Cmd installer(const fs::path& home, const fs::path& folder, std::string_view site) {
    // After -c and the script, bash takes the next argument as $0, so "brimlatch" fills that place
    // and the folder and site arrive as $1 and $2.
    run::Cmd cmd("bash", {"-c", std::string(installer_script), "brimlatch", folder.string(), std::string(site)});
    cmd.cwd = home;
    return cmd;
}

}  // namespace mise

}  // namespace bl_runtimes
