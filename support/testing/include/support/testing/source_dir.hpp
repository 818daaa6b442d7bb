#pragma once
// The project's source folder, where tests find their fixtures, scripts and the pages.
#include <filesystem>

namespace support::testing {

// BL_SOURCE_DIR when the environment names one (ctest sets it), else the folder the tests were built from, so a
// test binary started by hand reads the same files as under ctest.
std::filesystem::path source_dir();

}  // namespace support::testing
