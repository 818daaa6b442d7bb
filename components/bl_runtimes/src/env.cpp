/*
 * Picks the named shell variables that the probe found set and not empty, in the order of the
 * names, as pairs for a command's environment.
 */
#include "bl_runtimes/env.hpp"

namespace bl_runtimes {

std::vector<std::pair<std::string, std::string>> shell_env(const probe::Probe& probe,
                                                           const std::vector<std::string_view>& names) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto name : names) {
        auto it = probe.vars.find(std::string(name));
        if (it != probe.vars.end() && !it->second.empty()) out.emplace_back(it->first, it->second);
    }
    return out;
}

}  // namespace bl_runtimes
