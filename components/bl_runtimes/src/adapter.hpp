#pragma once
// What the four version-manager adapters share: the scan of a version folder, the order of its entries, the
// reading of the manager's small files, and the check that the install_manager action never reaches them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_runtimes/error.hpp"
#include "bl_runtimes/manager.hpp"
#include "bl_runtimes/records.hpp"

namespace bl_runtimes::detail {

struct Entry {
    std::string name;
    std::filesystem::path path;
};

// The readable entries of the folder whose names are valid UTF-8, in listing order; none when the folder cannot
// be listed.
std::vector<Entry> folder_entries(const std::filesystem::path& folder);

// The entry itself is a directory: a symbolic link to one is not.
bool is_real_dir(const std::filesystem::path& path);
// The path, links followed, is a regular file.
bool is_regular_file(const std::filesystem::path& path);
// The path's metadata can be read, links followed.
bool exists(const std::filesystem::path& path);

// The whole file as text; none when it cannot be read or is no regular file (a pipe there never holds the reader).
std::optional<std::string> read_text(const std::filesystem::path& path);

// The lines of a text split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> lines_of(std::string_view text);

// Stable sort, greatest `version_key` of the chosen field first; equal keys keep their order.
void newest_first(std::vector<Installed>& list, std::string Installed::*field);

// The id of the first (newest) installed entry whose version_key begins with all the numbers of `key`.
std::optional<std::string> first_with_key_prefix(const std::vector<Installed>& installed,
                                                 const std::vector<std::uint64_t>& key);

// The text without the double quotes at both of its ends, the plain reading of a TOML key or string.
std::string_view strip_quotes(std::string_view text);

// The text with ASCII letters in lower case.
std::string ascii_lower(std::string_view text);

// The first entry of the list without a tag becomes "latest".
void tag_first_untagged(std::vector<Available>& list);

// A manager's executable with the arguments and the environment pairs of its commands, started in the home
// folder as a new terminal is.
run::Cmd manager_cmd(const std::filesystem::path& bin, std::vector<std::string> args,
                     const std::vector<std::pair<std::string, std::string>>& env, const std::filesystem::path& home);

// An install_manager action is handled before any adapter is asked; one that gets here builds nothing.
Error action_not_for_adapter(std::string_view manager);

}  // namespace bl_runtimes::detail
