/*
 * Adapts uv to the Manager calls: it finds the program, lists the Python versions in uv's own
 * folder and builds the commands that change them. detect() settles the paths once, and the other
 * methods work from those. Ids of installed versions are folder names, while downloadable ones are
 * named by plain version, so display_version() bridges the two. Both the default version and
 * ownership of an executable are decided by following links into the installation folder.
 */
#include "bl_runtimes/uv.hpp"

#include <algorithm>

#include "adapter.hpp"
#include "bl_runtimes/env.hpp"
#include "bl_runtimes/paths.hpp"
#include "bl_runtimes/version.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes {

namespace {

// Matches forms such as 3.14.0a1, 3.14.0b2 and 3.14.0rc1. It fits bare version numbers only, as an
// a or b anywhere in the text counts.
bool is_pre_release(std::string_view version) {
    return version.find_first_of("ab") != std::string_view::npos || version.find("rc") != std::string_view::npos;
}

}  // namespace

// bin_dir_text_ is computed from home_ and bin_dir_, so those two must be declared before it in
// the class: members are initialized in declaration order.
Uv::Uv(Paths paths, std::vector<std::pair<std::string, std::string>> env, std::optional<std::string> version)
    : home_(std::move(paths.home)),
      bin_(std::move(paths.bin)),
      python_dir_(std::move(paths.python_dir)),
      bin_dir_(std::move(paths.bin_dir)),
      bin_dir_text_(quoted_home_relative(home_, bin_dir_)),
      env_(std::move(env)),
      version_(std::move(version)) {}

// A uv the shell finds wins; otherwise two usual install folders are tried, and the version then
// stays unknown because the program is not run. Null means there is no uv.
std::shared_ptr<const Uv> Uv::detect(const probe::Probe& probe) {
    Paths paths;
    paths.home = probe.home;
    std::optional<std::string> version;
    if (auto found = probe.bins.find("uv"); found != probe.bins.end()) {
        paths.bin = found->second.path;
        version = probe::version_in(found->second.version);
    } else if (auto local = probe.home / ".local/bin" / "uv"; detail::is_regular_file(local)) {
        paths.bin = local;
    } else if (auto cargo = probe.home / ".cargo/bin" / "uv"; detail::is_regular_file(cargo)) {
        paths.bin = cargo;
    } else {
        return nullptr;
    }
    // A folder set for uv itself goes before the general XDG setting, which goes before the
    // default under the home folder.
    auto install_dir = probe.value("UV_PYTHON_INSTALL_DIR");
    paths.python_dir = install_dir ? fs::path(*install_dir) : probe.dir("XDG_DATA_HOME", ".local/share") / "uv/python";
    if (auto dir = probe.value("UV_PYTHON_BIN_DIR")) paths.bin_dir = *dir;
    else if (auto xdg = probe.value("XDG_BIN_HOME")) paths.bin_dir = *xdg;
    else paths.bin_dir = probe.home / ".local/bin";
    // The variables that decide the folders above go along with each command, so that uv works on
    // the same folders that are read here.
    auto env = shell_env(probe, {"UV_PYTHON_INSTALL_DIR", "UV_PYTHON_BIN_DIR", "XDG_DATA_HOME", "XDG_BIN_HOME"});
    return std::make_shared<const Uv>(std::move(paths), std::move(env), std::move(version));
}

// Names the top folder of the installation that holds a path. A python3 link leading to
// cpython-3.12.1-linux-x86_64-gnu/bin/python3.12 inside the folder gives
// cpython-3.12.1-linux-x86_64-gnu. A broken link or a path outside gives nothing.
std::optional<std::string> Uv::installation_of(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    auto real_path = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    auto real_folder = fs::canonical(folder, ec);
    // Both sides are resolved before they are compared, so a linked home or data folder does not
    // break the test. The folder itself is no installation.
    if (ec || real_path == real_folder || !lies_under(real_path, real_folder)) return std::nullopt;
    // The first component is copied, as the relative path is a temporary that is gone after this
    // statement.
    auto first = *real_path.lexically_relative(real_folder).begin();
    const auto& name = first.native();
    if (!support::utf8::valid_text(name)) return std::nullopt;
    return name;
}

run::Cmd Uv::cmd(std::vector<std::string> args) const {
    return detail::manager_cmd(bin_, std::move(args), env_, home_);
}

std::vector<Installed> Uv::installed() const {
    std::vector<Installed> out;
    // Real installations are folders named with a dash; hidden entries and other helper folders
    // are passed over.
    for (auto& e : detail::folder_entries(python_dir_)) {
        // Links such as cpython-3.12-linux-x86_64-gnu point at a real installation listed on its own.
        if (!detail::is_real_dir(e.path) || e.name.empty() || e.name.starts_with('.') ||
            e.name.find('-') == std::string::npos)
            continue;
        out.push_back(
            {e.name, uv::display_version(e.name), (e.path / "bin" / "python3").string(), dir_size(e.path), false});
    }
    detail::newest_first(out, &Installed::version);
    return out;
}

// The default is whatever python3 in the bin folder leads to. It counts only if it is in the given
// list, so a skipped folder is never reported.
std::optional<std::string> Uv::default_id(const std::vector<Installed>& installed) const {
    auto name = installation_of(python_dir_, bin_dir_ / "python3");
    if (!name) return std::nullopt;
    for (const auto& i : installed)
        if (i.id == *name) return i.id;
    return std::nullopt;
}

Result<std::vector<Available>> Uv::available(run::Runner& runner) const {
    auto output = runner.run(cmd({"python", "list", "--only-downloads", "--output-format", "json"}),
                             [](const std::string&) {});
    if (!output) return std::unexpected(output.error());
    // Output that is not a JSON array becomes an empty list rather than an error; only a failed
    // run is an error.
    return uv::parse_list(*output);
}

Result<run::Cmd> Uv::command(Action action, std::string_view version) const {
    switch (action) {
        case Action::Install: return cmd({"python", "install", std::string(version)});
        case Action::Uninstall: return cmd({"python", "uninstall", std::string(version)});
        // This installs the version if needed, which is why System::upgrade_commands() sends no
        // separate install step for uv.
        case Action::SetDefault: return cmd({"python", "install", "--default", std::string(version)});
        case Action::InstallManager: break;
    }
    return std::unexpected(detail::action_not_for_adapter(id()));
}

// An installed id is reduced to its version, so cpython-3.12.1-linux-x86_64-gnu is written as
// 3.12.1. Text without a dash, such as 3.12, is written as given.
std::string Uv::project_content(std::string_view version) const {
    auto text = version.find('-') != std::string_view::npos ? uv::display_version(version) : std::string(version);
    return text + "\n";
}

// Links are followed, so a python3 in the bin folder counts as uv's when it leads into the
// installation folder.
bool Uv::manages(const fs::path& path) const { return installation_of(python_dir_, path).has_value(); }

bool Uv::loaded(const probe::Probe& probe) const {
    // Gives the first place of a folder on PATH, since the earliest entry is the one that decides.
    auto first = [&](const fs::path& folder) {
        return std::ranges::find_if(probe.path,
                                    [&](const std::string& entry) { return probe::same_dir(entry, folder.native()); });
    };
    auto ours = first(bin_dir_);
    if (ours == probe.path.end()) return false;
    // Behind /usr/bin, the system's python3 wins over uv's.
    auto system = first("/usr/bin");
    // Without /usr/bin on PATH, being present is enough.
    return system == probe.path.end() || ours < system;
}

// Put in front of PATH, because loaded() wants this folder ahead of /usr/bin.
std::vector<std::string> Uv::init_lines() const { return {"export PATH=\"" + bin_dir_text_ + ":$PATH\""}; }

namespace uv {

// The name is split as implementation, version and the rest: cpython-3.12.1-linux gives 3.12.1,
// and pypy-3.10.14-linux gives "pypy 3.10.14". It expects a dash, which both callers in this file
// check for.
std::string display_version(std::string_view name) {
    auto dash = name.find('-');
    auto implementation = name.substr(0, dash);
    auto version = implementation;
    if (dash != std::string_view::npos) {
        auto rest = name.substr(dash + 1);
        version = rest.substr(0, rest.find('-'));
    }
    if (implementation == "cpython") return std::string(version);
    return std::string(implementation) + " " + std::string(version);
}

std::vector<Available> parse_list(std::string_view text) {
    std::vector<Available> out;
    auto json = support::json::parse(text);
    if (!json || !json->is_array()) return out;
    auto string_member = [](const support::json::Json& element, const char* key) -> std::string {
        if (!element.is_object()) return {};
        auto it = element.find(key);
        return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& element : *json) {
        // Other implementations and special builds are left out. A member that is missing or not a
        // string reads as empty and so fails this test too.
        if (string_member(element, "implementation") != "cpython" || string_member(element, "variant") != "default")
            continue;
        auto version = string_member(element, "version");
        // A version listed more than once is kept only at its first appearance.
        if (version.empty() || std::ranges::any_of(out, [&](const Available& a) { return a.version == version; }))
            continue;
        std::optional<std::string> tag;
        if (is_pre_release(version)) tag = "pre-release";
        // The line and the installed mark are blank here; System::available() fills them in.
        out.push_back({version, version, std::move(tag), "", false});
    }
    // Newest first, with uv's own order kept among equal keys. The tagging below depends on this
    // order and on the pre-release tags being set already.
    std::ranges::stable_sort(
        out, [](const Available& a, const Available& b) { return version_key(a.version) > version_key(b.version); });
    detail::tag_first_untagged(out);
    return out;
}

}  // namespace uv

}  // namespace bl_runtimes
