/*
 * Turns a word into the Target that lists it, so kTargets must be in the order of the enum's
 * values.
 */
#include "brimlatch_lib/windows/target.hpp"

#include <algorithm>

namespace brimlatch_lib::windows {

std::optional<Target> parse_target(std::string_view word) {
    if (word.empty()) return std::nullopt;
    for (std::size_t i = 0; i < kTargets.size(); ++i) {
        if (std::ranges::find(kTargets[i].words, word) != kTargets[i].words.end()) return static_cast<Target>(i);
    }
    return std::nullopt;
}

}  // namespace brimlatch_lib::windows
