#include "bl_runtimes/paths.hpp"

#include <algorithm>
#include <vector>

#include "path_parts.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes {

std::uint64_t dir_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        fs::path current = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            std::error_code entry_ec;
            auto status = fs::symlink_status(entry, entry_ec);
            if (entry_ec) continue;
            if (fs::is_directory(status)) {
                stack.push_back(entry);
            } else if (fs::is_symlink(status)) {
                // A link's own size is the length of the target it names.
                auto target = fs::read_symlink(entry, entry_ec);
                if (!entry_ec) total += target.native().size();
            } else if (fs::is_regular_file(status)) {
                auto size = fs::file_size(entry, entry_ec);
                if (!entry_ec) total += size;
            }
        }
    }
    return total;
}

std::string home_relative(const fs::path& home, const fs::path& path) {
    if (home.empty()) return path.string();
    auto h = detail::path_parts(home.native());
    auto p = detail::path_parts(path.native());
    bool under = h.absolute == p.absolute && p.names.size() >= h.names.size() &&
                 std::equal(h.names.begin(), h.names.end(), p.names.begin());
    if (!under) return path.string();
    std::string out = "$HOME/";
    for (std::size_t i = h.names.size(); i < p.names.size(); ++i) {
        if (i > h.names.size()) out += '/';
        out += p.names[i];
    }
    std::ranges::replace(out, '\\', '/');
    return out;
}

}  // namespace bl_runtimes
