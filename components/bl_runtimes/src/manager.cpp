#include "bl_runtimes/manager.hpp"

namespace bl_runtimes {

std::optional<run::Cmd> Manager::project_command(const std::filesystem::path&, std::string_view) const {
    return std::nullopt;
}

bool Manager::free_input() const { return false; }

std::optional<Result<std::vector<Update>>> Manager::channel_updates(run::Runner&) const { return std::nullopt; }

std::optional<run::Cmd> Manager::update_in_place(std::string_view) const { return std::nullopt; }

}  // namespace bl_runtimes
