// An Antigravity command-line log, read for its last quota error and the local time on that line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bl_ai_usage/antigravity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the year from the log's name, hostile ones included.
    std::int64_t year = 2025;
    if (!text.empty()) {
        year = static_cast<std::int8_t>(text.front()) * INT64_C(72057594037927936) + 2025;
        text.remove_prefix(1);
    }
    (void)bl_ai_usage::antigravity::read_log(text, year);
    return 0;
}
