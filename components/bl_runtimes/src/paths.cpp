/*
 * Compares paths component by component and writes those under home with $HOME in front, so that a
 * line in a start-up file does not depend on where home is. Everything works on the text of the
 * paths: links are not followed and ".." is not resolved.
 */
#include "bl_runtimes/paths.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "path_parts.hpp"
#include "support/fs.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes {

std::uint64_t dir_size(const fs::path& folder) { return support::fs::tree_size(folder); }

namespace {

// Whole names are compared, so /opt/app2 is not under /opt/app, while a folder is under itself.
// The size test must come first, as std::equal reads as many names from p as the folder has.
bool under(const detail::PathParts& p, const detail::PathParts& folder) {
    return folder.absolute == p.absolute && p.names.size() >= folder.names.size() &&
           std::equal(folder.names.begin(), folder.names.end(), p.names.begin());
}

// The part of the path after the home folder; none when it is not under home.
std::optional<std::string> rest_under_home(const fs::path& home, const fs::path& path) {
    // An empty home has no names and would count as the parent of every relative path.
    if (home.empty()) return std::nullopt;
    auto h = detail::path_parts(home.native());
    auto p = detail::path_parts(path.native());
    if (!under(p, h)) return std::nullopt;
    std::string out;
    for (std::size_t i = h.names.size(); i < p.names.size(); ++i) {
        if (i > h.names.size()) out += '/';
        out += p.names[i];
    }
    return out;
}

std::string escape_in_double_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        // These four keep a special meaning between double quotes in a shell.
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string home_relative(const fs::path& home, const fs::path& path) {
    auto rest = rest_under_home(home, path);
    if (!rest) return path.string();
    std::ranges::replace(*rest, '\\', '/');
    return "$HOME/" + *rest;
}

// A backslash is part of a name here, so unlike home_relative this keeps it, escaped.
std::string quoted_home_relative(const fs::path& home, const fs::path& path) {
    auto rest = rest_under_home(home, path);
    // $HOME is added after the escaping, so its dollar sign stays live for the shell.
    return rest ? "$HOME/" + escape_in_double_quotes(*rest) : escape_in_double_quotes(path.native());
}

bool lies_under(const fs::path& path, const fs::path& folder) {
    return under(detail::path_parts(path.native()), detail::path_parts(folder.native()));
}

}  // namespace bl_runtimes
