#pragma once
// The interface every version-manager adapter implements, so that the runtime registry can list, install,
// remove, make default, upgrade and pin versions without knowing which manager it talks to. An adapter serves
// one language, reads the manager's folders and files, and builds the commands that its caller runs; it runs
// nothing itself except through a Runner it is handed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_runtimes/error.hpp"
#include "bl_runtimes/probe.hpp"
#include "bl_runtimes/records.hpp"
#include "bl_runtimes/run.hpp"

namespace bl_runtimes {

// The version change asked of a manager. InstallManager installs mise itself and is handled before any adapter
// is asked.
enum class Action : std::uint8_t { Install = 0, Uninstall = 1, SetDefault = 2, InstallManager = 3 };

// Adapters are detected once per scan and never change afterwards, so one may be used from several threads at
// once. Every operation that reads the disk reads it afresh.
class Manager {
public:
    virtual ~Manager() = default;

    // "nvm", "rustup", "uv" or "mise".
    virtual std::string_view id() const = 0;
    // The language served: a row id of LANGS.
    virtual std::string_view lang() const = 0;
    // The manager's own version number.
    virtual std::optional<std::string> version() const = 0;
    // The installed versions in the manager's order (newest first), none marked as the default.
    virtual std::vector<Installed> installed() const = 0;
    // The id of the default version: always the id of an entry of the list `installed` gave.
    virtual std::optional<std::string> default_id(const std::vector<Installed>& installed) const = 0;
    // The installable versions, newest first, with `line` empty and `installed` false for the caller to fill;
    // a runner error is passed on unchanged.
    virtual Result<std::vector<Available>> available(run::Runner& runner) const = 0;
    // The command of a version change; the version has passed validate_version and reaches the command only as
    // an argument of its own. InstallManager builds nothing and fails as Internal.
    virtual Result<run::Cmd> command(Action action, std::string_view version) const = 0;
    // The file name of the per-project pin.
    virtual std::string project_file() const = 0;
    // The whole content of the pin file for the version.
    virtual std::string project_content(std::string_view version) const = 0;
    // The pin file's content for the version when it holds `current` now: `project_content` by default, for pin
    // files that hold the version alone.
    virtual Result<std::string> project_edit(std::string_view version, std::string_view current) const;
    // A command that writes the pin itself, run instead of writing `project_content`.
    virtual std::optional<run::Cmd> project_command(const std::filesystem::path& folder,
                                                    std::string_view version) const;
    // The failure of that command at `pin`, in the words the user needs; as it came by default.
    virtual Error project_failure(const std::filesystem::path& pin, Error error) const;
    // Whether the path (an executable found on PATH) lies in the manager's own folders.
    virtual bool manages(const std::filesystem::path& path) const = 0;
    // Whether the login shell already has the manager set up.
    virtual bool loaded(const probe::Probe& probe) const = 0;
    // Shell start-up lines that set the manager up.
    virtual std::vector<std::string> init_lines() const = 0;
    // The folders the manager puts on PATH.
    virtual std::vector<std::filesystem::path> path_dirs() const = 0;
    // Whether any version text is taken (channel names), not only a pick from a list.
    virtual bool free_input() const;
    // Updates offered by the manager itself. None means the manager has no such check, which is not the same as
    // a check that found nothing.
    virtual std::optional<Result<std::vector<Update>>> channel_updates(run::Runner& runner) const;
    // A command that updates an installed version where it is.
    virtual std::optional<run::Cmd> update_in_place(std::string_view version) const;
};

using ManagerPtr = std::shared_ptr<const Manager>;

}  // namespace bl_runtimes
