#pragma once
// Running the whole test process again under a wrapper program (a private bus, a display of its own).
#include <string>
#include <vector>

namespace support::testing {

// The first call replaces this process with `wrapper` (its program, then its own words) followed by this program
// and its arguments, with the environment variable `marker` set to "1"; under the wrapper, where `marker` is
// "1", it returns at once. The temporary folders this process holds are removed first, as no destructor runs
// once its image is replaced. A wrapper that cannot start ends the process.
void rerun_under(const std::string& marker, std::vector<std::string> wrapper);

}  // namespace support::testing
