#pragma once
// rustup: Rust toolchains named by a channel or version and a target triple (stable-x86_64-unknown-linux-gnu).
// It takes any channel or version as input, offers updates of its own and updates a channel where it is.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_runtimes/manager.hpp"

namespace bl_runtimes {

class Rustup : public Manager {
public:
    // The adapter when rustup is on the login shell's PATH or in cargo's executable folder.
    static std::shared_ptr<const Rustup> detect(const probe::Probe& probe);

    std::string_view id() const override { return "rustup"; }
    std::string_view lang() const override { return "rust"; }
    std::optional<std::string> version() const override { return version_; }
    std::vector<Installed> installed() const override;
    std::optional<std::string> default_id(const std::vector<Installed>& installed) const override;
    // The three channels; nothing is run.
    Result<std::vector<Available>> available(run::Runner& runner) const override;
    Result<run::Cmd> command(Action action, std::string_view version) const override;
    std::string project_file() const override { return "rust-toolchain.toml"; }
    std::string project_content(std::string_view version) const override;
    // Only the channel of the toolchain table changes; components, targets, comments and order stay.
    Result<std::string> project_edit(std::string_view version, std::string_view current) const override;
    bool manages(const std::filesystem::path& path) const override;
    bool loaded(const probe::Probe& probe) const override;
    std::vector<std::string> init_lines() const override;
    std::vector<std::filesystem::path> path_dirs() const override { return {cargo_bin_}; }
    bool free_input() const override { return true; }
    // The output of `rustup check`: the updates it announces for installed toolchains.
    std::optional<Result<std::vector<Update>>> channel_updates(run::Runner& runner) const override;
    std::optional<run::Cmd> update_in_place(std::string_view version) const override;

    struct Paths {
        std::filesystem::path home;         // where its commands start
        std::filesystem::path bin;          // rustup itself
        std::filesystem::path rustup_home;  // holds "toolchains" and "settings.toml"
        std::filesystem::path cargo_home;   // holds "bin" and "env"
    };
    Rustup(Paths paths, std::vector<std::pair<std::string, std::string>> env, std::optional<std::string> version);

private:
    run::Cmd cmd(std::vector<std::string> args) const;

    std::filesystem::path home_;
    std::filesystem::path bin_;
    std::filesystem::path rustup_home_;
    std::filesystem::path cargo_bin_;
    std::string env_file_text_;  // cargo's env file as written into start-up lines, between double quotes
    std::vector<std::pair<std::string, std::string>> env_;
    std::optional<std::string> version_;
};

namespace rustup {
// The channel or version of a toolchain name, without its target triple: stable of
// stable-x86_64-unknown-linux-gnu, nightly-2024-05-01 of nightly-2024-05-01-x86_64-unknown-linux-gnu.
std::string_view short_name(std::string_view name);
// The "Update available" lines of `rustup check` for installed toolchains, each updating its toolchain in place.
std::vector<Update> parse_check(std::string_view text, const std::vector<Installed>& installed);
}  // namespace rustup

}  // namespace bl_runtimes
