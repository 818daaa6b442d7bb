// What the login shell printed around and between the probe's markers, with either separator.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bl_runtimes/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)bl_runtimes::probe::parse_with(text, '\0');
    (void)bl_runtimes::probe::parse_with(text, '\n');
    (void)bl_runtimes::probe::version_in(text);
    return 0;
}
