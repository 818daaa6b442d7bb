#pragma once
// The nine languages whose runtimes the program follows, in the order of every list of runtimes.
#include <array>
#include <span>
#include <string_view>

namespace bl_runtimes {

struct Lang {
    std::string_view id;                            // used in every command and record
    std::string_view name;                          // shown to the user
    std::span<const std::string_view> executables;  // looked for on the login shell's PATH, preferred first
};

extern const std::array<Lang, 9> LANGS;

}  // namespace bl_runtimes
