// A picture's first bytes: the format they name and the size its header states, read before any decoding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto format = support::image::sniff(bytes)) (void)support::image::header_size(*format, bytes);
    return 0;
}
