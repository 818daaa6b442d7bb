// Claude Code's login file, which another program writes into the user's configuration folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bl_ai_usage/claude.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)bl_ai_usage::claude::read_login(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
