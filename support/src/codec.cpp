/*
 * Turns bytes into hex, base64 and base32 text and back. Hex and base64 go through libsodium,
 * while base32 is done here with a small bit accumulator. The decoders are strict: they return
 * nullopt unless the whole text decodes.
 */
#include "support/codec.hpp"

#include <sodium.h>

namespace support::codec {

std::string hex(std::span<const std::uint8_t> bytes) {
    // The extra byte takes the terminating NUL that sodium_bin2hex writes; pop_back drops it.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

std::optional<Bytes> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    if (text.empty()) return Bytes{};  // the library must not see the null data of an empty buffer
    Bytes out(text.size() / 2);
    std::size_t written = 0;
    const char* end = nullptr;
    // The library stops at the first character that is not hex and can still return 0, so the end
    // pointer must be checked too.
    if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end) != 0 ||
        written != out.size() || end != text.data() + text.size())
        return std::nullopt;
    return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // This length already counts the NUL.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.pop_back();
    return out;
}

std::optional<Bytes> unbase64(std::string_view text) {
    // One spare byte keeps the buffer's data non-null for texts too short to decode.
    Bytes out(text.size() / 4 * 3 + 1);
    std::size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    // The buffer is an upper bound: "TQ==" allots 4 bytes and writes 1.
    out.resize(written);
    return out;
}

namespace {
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string base32(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        // At most 4 bits wait between bytes. For 0xFF the loop emits 31 ('7') and leaves 3 bits;
        // the last step pads them with zeros to 28 ('4'), giving "74" without '=' padding.
        while (bits >= 5) {
            bits -= 5;
            out += base32_alphabet[(acc >> bits) & 31];
        }
    }
    if (bits > 0) out += base32_alphabet[(acc << (5 - bits)) & 31];
    return out;
}

std::optional<Bytes> unbase32(std::string_view text) {
    // A final group of 8 characters can only end after 2, 4, 5 or 7 of them.
    switch (text.size() % 8) {
        // These tails hold 5, 15 or 30 bits: less than a byte, or a whole character too many.
        case 1:
        case 3:
        case 6: return std::nullopt;
        default: break;
    }
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        std::uint32_t value;
        if (c >= 'A' && c <= 'Z') value = static_cast<std::uint32_t>(c - 'A');
        else if (c >= '2' && c <= '7') value = static_cast<std::uint32_t>(c - '2' + 26);
        else return std::nullopt;
        // Up to 7 bits wait before 5 more arrive, so 12 are enough.
        acc = ((acc << 5) | value) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Leftover padding bits must be zero, so each byte string has one accepted spelling: "74"
    // gives 0xFF, "75" is refused.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace support::codec
