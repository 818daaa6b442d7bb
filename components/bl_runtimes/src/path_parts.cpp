/*
 * Cuts a path at its slashes into views of the caller's text, which must outlive the result:
 * /a//b/./ gives an absolute path with a and b.
 */
#include "path_parts.hpp"

namespace bl_runtimes::detail {

PathParts path_parts(std::string_view path) {
    PathParts parts;
    parts.absolute = path.starts_with('/');
    while (!path.empty()) {
        auto slash = path.find('/');
        auto name = path.substr(0, slash);
        if (!name.empty() && name != ".") parts.names.push_back(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace bl_runtimes::detail
