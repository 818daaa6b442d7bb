#pragma once
// Byte codecs. Decoders are strict: any character outside the alphabet, or a wrong length, is refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support::codec {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal.
std::string hex(std::span<const std::uint8_t> bytes);
// Accepts lower- and upper-case digits; odd length or another character gives nothing.
std::optional<Bytes> unhex(std::string_view text);

}  // namespace support::codec
