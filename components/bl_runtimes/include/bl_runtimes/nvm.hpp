#pragma once
// nvm: Node.js versions in one folder, managed by a shell script ("nvm.sh") that has no executable of its own.
// Its folder is read directly; its commands run in bash with the script sourced first.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_runtimes/manager.hpp"

namespace bl_runtimes {

class Nvm : public Manager {
public:
    // The adapter when nvm.sh is a regular file in NVM_DIR of the login shell (".nvm" under home by default).
    static std::shared_ptr<const Nvm> detect(const probe::Probe& probe);

    // bash running the text with nvm loaded; the caller appends the values the text reads as "$1".
    run::Cmd script(std::string_view text) const;

    // Follows an alias text to an installed id: "node" and "stable" name the newest, "lts/…" and user aliases
    // name files under "alias", version texts match by their leading numbers. A chain ends after five files.
    std::optional<std::string> resolve(std::string_view text, const std::vector<Installed>& installed,
                                       std::size_t depth) const;

    const std::filesystem::path& dir() const { return dir_; }

    std::string_view id() const override { return "nvm"; }
    std::string_view lang() const override { return "node"; }
    std::optional<std::string> version() const override;
    std::vector<Installed> installed() const override;
    std::optional<std::string> default_id(const std::vector<Installed>& installed) const override;
    Result<std::vector<Available>> available(run::Runner& runner) const override;
    Result<run::Cmd> command(Action action, std::string_view version) const override;
    std::string project_file() const override { return ".nvmrc"; }
    std::string project_content(std::string_view version) const override;
    bool manages(const std::filesystem::path& path) const override;
    bool loaded(const probe::Probe& probe) const override;
    std::vector<std::string> init_lines() const override;
    std::vector<std::filesystem::path> path_dirs() const override { return {}; }

    Nvm(std::filesystem::path home, std::filesystem::path dir);

private:
    std::filesystem::path versions_dir() const;

    std::filesystem::path home_;  // where its commands start
    std::filesystem::path dir_;
    std::string dir_text_;  // the folder as written into start-up lines, between double quotes
};

namespace nvm {
// One line of `nvm ls-remote`: "v20.11.1", maybe behind "->", maybe followed by "(LTS: Iron)" or
// "(Latest LTS: Iron)", which both give the tag "LTS: Iron".
std::optional<Available> parse_ls_remote(std::string_view line);
}  // namespace nvm

}  // namespace bl_runtimes
