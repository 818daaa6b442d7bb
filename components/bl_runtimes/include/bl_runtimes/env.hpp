#pragma once
// The environment that the version managers' commands need from the login shell.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_runtimes/probe.hpp"

namespace bl_runtimes {

// The (name, value) pairs of the given variables that the probe found set and not empty, in the given order.
std::vector<std::pair<std::string, std::string>> shell_env(const probe::Probe& probe,
                                                           const std::vector<std::string_view>& names);

}  // namespace bl_runtimes
