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

// RFC 4648 base64, standard alphabet ("+/") with "=" padding. Decoding refuses a missing or extra "=", any
// other character (white space included) and unused bits that are not zero, so every value has one text.
std::string base64(std::span<const std::uint8_t> bytes);
std::optional<Bytes> unbase64(std::string_view text);

// RFC 4648 base32, alphabet A-Z and 2-7, without padding. Decoding takes upper case only, and refuses a length
// no byte count gives and unused bits that are not zero.
std::string base32(std::span<const std::uint8_t> bytes);
std::optional<Bytes> unbase32(std::string_view text);

}  // namespace support::codec
