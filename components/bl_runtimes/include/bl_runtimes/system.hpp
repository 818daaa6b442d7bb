#pragma once
// The runtime registry of one scan: what the user's login shell finds together with the version managers
// detected on this computer. It answers every question of the versions tab and builds the outside commands of
// every version change after validating their input. A System never changes once built, so it is shared
// read-only between threads; a rescan builds a new one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_runtimes/error.hpp"
#include "bl_runtimes/manager.hpp"
#include "bl_runtimes/probe.hpp"
#include "bl_runtimes/records.hpp"
#include "bl_runtimes/run.hpp"

namespace bl_runtimes {

class System {
public:
    // Probes the login shell of this user (up to 12 seconds) in the home folder of HOME (USERPROFILE when HOME
    // is unset, "/" when the chosen one is empty), and detects the managers from what it found.
    static System detect();
    // The managers in their fixed order: nvm, rustup and uv as each is found, then, when mise is found, one mise
    // adapter per language of LANGS.
    static System from_probe(probe::Probe probe);

    const probe::Probe& probe() const { return probe_; }
    const std::vector<ManagerPtr>& managers() const { return managers_; }
    bool has_mise() const { return has_mise_; }

    // One record per row of LANGS, in table order.
    std::vector<Runtime> runtimes() const;
    // The manager of the language: of those that serve it, the first that owns the executable the shell finds,
    // else the first. Null when none serves it.
    const Manager* pick(std::string_view lang) const;
    // What the shell finds for the first of the language's executables that it finds.
    std::optional<probe::Found> found(std::string_view lang) const;

    // The command of a version change, refused before anything is built when the version is not one, no manager
    // serves the language, or the version to uninstall is the default or not installed.
    Result<run::Cmd> command(std::string_view lang, Action action, std::string_view version) const;
    // The commands that move from an installed version to another; the old one is never uninstalled.
    Result<std::vector<run::Cmd>> upgrade_commands(std::string_view lang, std::string_view from,
                                                   std::string_view to) const;
    // The installable versions, each with its release line and whether it is installed.
    Result<std::vector<Available>> available(std::string_view lang, run::Runner& runner) const;
    // For the newest installed version of each release line, the newest available one above it on that line
    // that is no pre-release.
    std::vector<Update> updates(std::string_view lang, const std::vector<Available>& available) const;
    // The manager's own update check; none when it has none or no manager serves the language.
    std::optional<Result<std::vector<Update>>> channel_updates(std::string_view lang, run::Runner& runner) const;
    // Pins the version for the folder, by the manager's own command (up to 120 seconds) or by writing its pin
    // file. The pin file's path.
    Result<std::filesystem::path> set_project(const std::filesystem::path& folder, std::string_view lang,
                                              std::string_view version) const;
    Result<std::string> project_file(std::string_view lang) const;
    // The start-up lines that load the language's manager.
    Result<std::vector<std::string>> shell_fix(std::string_view lang) const;

    // The shell start-up file: ".zshrc" under home for zsh, ".bashrc" otherwise.
    std::filesystem::path rc_file() const;
    // Whether the start-up block loads the prompt hook.
    bool auto_apply() const;
    // Writes the hook and adds its line to the block, or removes the line and then the hook. The backup's path
    // when the start-up file was rewritten on turning it on.
    Result<std::optional<std::filesystem::path>> set_auto_apply(bool on, std::string_view stamp) const;

private:
    System(probe::Probe probe, std::vector<ManagerPtr> managers, bool has_mise)
        : probe_(std::move(probe)), managers_(std::move(managers)), has_mise_(has_mise) {}

    probe::Probe probe_;
    std::vector<ManagerPtr> managers_;
    bool has_mise_ = false;
};

}  // namespace bl_runtimes
