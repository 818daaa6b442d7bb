// The usage endpoint's reply and the dates in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bl_ai_usage/claude.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)bl_ai_usage::parse_rfc3339_ms(text);
    if (auto reply = support::json::parse(text)) (void)bl_ai_usage::claude::parse(*reply);
    return 0;
}
