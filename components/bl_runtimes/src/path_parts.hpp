#pragma once
// Paths as their components, for comparisons that must not depend on how a path was spelled.
#include <string>
#include <string_view>
#include <vector>

namespace bl_runtimes::detail {

struct PathParts {
    bool absolute = false;
    std::vector<std::string_view> names;  // ".." kept as a plain name; empty and "." components dropped
};

// Splits at "/": repeated separators, a trailing separator and "." components make no difference, and
// symbolic links are not resolved.
PathParts path_parts(std::string_view path);

}  // namespace bl_runtimes::detail
