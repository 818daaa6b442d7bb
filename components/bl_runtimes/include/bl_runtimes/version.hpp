#pragma once
// Rules on version texts: their sort key, the check every version passes before it reaches a command line or a
// file, and the release line a version belongs to.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bl_runtimes/error.hpp"

namespace bl_runtimes {

// The numbers of a version text: leading letters v dropped, split at every non-digit, empty pieces dropped; a
// piece too large for 64 bits counts as 0. Keys compare as std::vector does: element by element, and a key that
// is a prefix of another is the smaller one.
std::vector<std::uint64_t> version_key(std::string_view version);

// Accepts 1 to 80 bytes of ASCII letters, digits and "+-./@_", starting with a letter or digit and without "..".
// Anything else fails with Invalid: the quoted text followed by " is not a version".
Result<void> validate_version(std::string_view version);

// The leading numbers that name the release line ("20" for node 20.11.1, "3.12" for python 3.12.4); empty when
// the language has no lines (rust) or the version has too few numbers.
std::string line_of(std::string_view lang, std::string_view version);

}  // namespace bl_runtimes
