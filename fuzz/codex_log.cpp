// The end of a Codex session log: lines of JSON, any of them cut, nested or not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bl_ai_usage/codex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)bl_ai_usage::codex::read_log_tail(std::string_view(reinterpret_cast<const char*>(data), size), 1749722400000);
    return 0;
}
