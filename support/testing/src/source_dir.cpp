/*
 * Gives the source folder: BL_SOURCE_DIR when set and not empty, otherwise the path compiled in as
 * BL_DEFAULT_SOURCE_DIR.
 */
#include "support/testing/source_dir.hpp"

#include <cstdlib>

namespace support::testing {

std::filesystem::path source_dir() {
    const char* source = std::getenv("BL_SOURCE_DIR");
    return source != nullptr && *source != '\0' ? source : BL_DEFAULT_SOURCE_DIR;
}

}  // namespace support::testing
