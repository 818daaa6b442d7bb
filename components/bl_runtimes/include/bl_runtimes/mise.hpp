#pragma once
// mise: one executable that keeps versions of many languages under one data folder and activates them through
// shims or a shell hook. One MiseTool adapter serves each language; all of them share one detected Mise.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_runtimes/manager.hpp"

namespace bl_runtimes {

// The detected installation, built once per scan and shared by the nine adapters.
struct Mise {
    std::filesystem::path home;  // where its commands start
    std::filesystem::path bin;
    std::string bin_text;               // the executable as written into start-up lines, between double quotes
    std::filesystem::path data_dir;     // holds "installs" and "shims"
    std::filesystem::path config_file;  // the global configuration
    std::string shell;                  // the probe's shell, "zsh" or "bash"
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> version;

    // The installation when mise is on the login shell's PATH or in one of its usual places under home.
    static std::shared_ptr<const Mise> detect(const probe::Probe& probe);

    // mise with the arguments and the environment of every mise command.
    run::Cmd cmd(std::vector<std::string> args) const;
};

class MiseTool : public Manager {
public:
    MiseTool(std::shared_ptr<const Mise> mise, std::string lang) : mise_(std::move(mise)), lang_(std::move(lang)) {}

    std::string_view id() const override { return "mise"; }
    std::string_view lang() const override { return lang_; }
    std::optional<std::string> version() const override { return mise_->version; }
    std::vector<Installed> installed() const override;
    // The language's entry in the [tools] table of the global configuration.
    std::optional<std::string> default_id(const std::vector<Installed>& installed) const override;
    Result<std::vector<Available>> available(run::Runner& runner) const override;
    Result<run::Cmd> command(Action action, std::string_view version) const override;
    std::string project_file() const override { return "mise.toml"; }
    std::string project_content(std::string_view version) const override;
    // `mise use --path`, which keeps whatever else the project's mise.toml holds.
    std::optional<run::Cmd> project_command(const std::filesystem::path& folder,
                                            std::string_view version) const override;
    Error project_failure(const std::filesystem::path& pin, Error error) const override;
    bool manages(const std::filesystem::path& path) const override;
    bool loaded(const probe::Probe& probe) const override;
    std::vector<std::string> init_lines() const override;
    std::vector<std::filesystem::path> path_dirs() const override;

private:
    // "node@20.11.1": the language and the version, as mise names a tool.
    std::string tool_at(std::string_view version) const { return lang_ + "@" + std::string(version); }

    std::shared_ptr<const Mise> mise_;
    std::string lang_;
};

namespace mise {

// Where mise's releases are published: its latest-release page and its downloads lie under this address.
inline constexpr std::string_view release_site = "https://github.com/jdx/mise";

// bash downloading the latest mise release for this machine from the site over https only, checking it against
// the release's SHASUMS256.txt and installing it as `folder`/mise. It starts in the home folder.
run::Cmd installer(const std::filesystem::path& home, const std::filesystem::path& folder,
                   std::string_view site = release_site);

}  // namespace mise

}  // namespace bl_runtimes
