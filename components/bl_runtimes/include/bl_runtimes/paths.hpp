#pragma once
// Rules on folders: the disk use of a version's folder and paths written relative to the home folder.
#include <cstdint>
#include <filesystem>
#include <string>

namespace bl_runtimes {

// The bytes of every file and symbolic link under the folder, links counted with their own size and never
// followed. It never fails: what cannot be listed or read adds nothing, and a missing folder gives 0.
std::uint64_t dir_size(const std::filesystem::path& folder);

// "$HOME/" and the rest of the path when it lies under a non-empty home (whole components compared), so that
// start-up lines stay right when the home folder moves; any other path as its text unchanged.
std::string home_relative(const std::filesystem::path& home, const std::filesystem::path& path);

// `home_relative` for a path written between double quotes in a shell start-up line: after the leading "$HOME/",
// every backslash, double quote, dollar sign and backquote is escaped, so a folder name can neither end the
// quotes nor run a command, and the line names the very folder. Paths without those characters keep their bytes.
std::string quoted_home_relative(const std::filesystem::path& home, const std::filesystem::path& path);

// Whether the path is the folder or lies under it, whole components compared and no link resolved.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace bl_runtimes
