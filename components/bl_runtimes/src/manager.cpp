/*
 * Defaults for the optional parts of a manager: most answer none or false, project_failure hands
 * the error back unchanged, and project_edit ignores its second argument and returns the same text
 * as project_content.
 */
#include "bl_runtimes/manager.hpp"

namespace bl_runtimes {

std::optional<run::Cmd> Manager::project_command(const std::filesystem::path&, std::string_view) const {
    return std::nullopt;
}

Error Manager::project_failure(const std::filesystem::path&, Error error) const { return error; }

Result<std::string> Manager::project_edit(std::string_view version, std::string_view) const {
    return project_content(version);
}

bool Manager::free_input() const { return false; }

std::optional<Result<std::vector<Update>>> Manager::channel_updates(run::Runner&) const { return std::nullopt; }

std::optional<run::Cmd> Manager::update_in_place(std::string_view) const { return std::nullopt; }

}  // namespace bl_runtimes
