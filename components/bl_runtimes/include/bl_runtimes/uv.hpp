#pragma once
// uv: Python builds in one installation folder, one sub-folder per build (cpython-3.12.4-linux-x86_64-gnu),
// with Python executables linked into an executable folder of its own. The default build is the one that
// "python3" in that folder resolves into.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_runtimes/manager.hpp"

namespace bl_runtimes {

class Uv : public Manager {
public:
    // The adapter when uv is on the login shell's PATH or in ".local/bin" or ".cargo/bin" under home.
    static std::shared_ptr<const Uv> detect(const probe::Probe& probe);

    // The name of the installation under `folder` that the path lies in once every link is resolved.
    static std::optional<std::string> installation_of(const std::filesystem::path& folder,
                                                      const std::filesystem::path& path);

    std::string_view id() const override { return "uv"; }
    std::string_view lang() const override { return "python"; }
    std::optional<std::string> version() const override { return version_; }
    std::vector<Installed> installed() const override;
    std::optional<std::string> default_id(const std::vector<Installed>& installed) const override;
    Result<std::vector<Available>> available(run::Runner& runner) const override;
    Result<run::Cmd> command(Action action, std::string_view version) const override;
    std::string project_file() const override { return ".python-version"; }
    std::string project_content(std::string_view version) const override;
    bool manages(const std::filesystem::path& path) const override;
    bool loaded(const probe::Probe& probe) const override;
    std::vector<std::string> init_lines() const override;
    std::vector<std::filesystem::path> path_dirs() const override { return {bin_dir_}; }

    struct Paths {
        std::filesystem::path home;        // where its commands start
        std::filesystem::path bin;         // uv itself
        std::filesystem::path python_dir;  // the installations
        std::filesystem::path bin_dir;     // where uv links Python executables
    };
    Uv(Paths paths, std::vector<std::pair<std::string, std::string>> env, std::optional<std::string> version);

private:
    run::Cmd cmd(std::vector<std::string> args) const;

    std::filesystem::path home_;
    std::filesystem::path bin_;
    std::filesystem::path python_dir_;
    std::filesystem::path bin_dir_;
    std::string bin_dir_text_;  // the executable folder as written into start-up lines, between double quotes
    std::vector<std::pair<std::string, std::string>> env_;
    std::optional<std::string> version_;
};

namespace uv {
// The version shown for an installation: 3.12.4 of cpython-3.12.4-linux-x86_64-gnu, "pypy 3.10.14" of
// pypy-3.10.14-linux-x86_64-gnu.
std::string display_version(std::string_view name);
// The default CPython builds of uv's JSON list of downloads, each version once, newest first; anything that is
// not a JSON array gives an empty list.
std::vector<Available> parse_list(std::string_view text);
}  // namespace uv

}  // namespace bl_runtimes
