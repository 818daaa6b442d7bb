/*
 * Makes UUIDs as lowercase text: new_id() from the current time and random bytes, derived_id() by
 * hashing its parts, so the same parts in the same order give the same id.
 */
#include "bl_core/ids.hpp"

#include <cstdint>

#include <sys/random.h>
#include <uuid/uuid.h>

#include "bl_core/clock.hpp"

namespace bl_core::ids {

namespace {

std::string text_of(const unsigned char (&bytes)[16]) {
    char out[37];
    uuid_unparse_lower(bytes, out);
    return out;
}

}  // namespace

std::string new_id() {
    unsigned char b[16];
    const auto ms = static_cast<std::uint64_t>(now_ms());
    // Highest byte first, so ids from different milliseconds sort by time.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
    // getrandom on a 10-byte request never returns short once the pool is initialised.
    while (getrandom(b + 6, 10, 0) != 10) {
    }
    // Sets version 7 here and the variant two bytes on, keeping the other random bits.
    b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0F));
    b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
    return text_of(b);
}

std::string derived_id(std::span<const std::string_view> parts) {
    std::string name;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator keeps "ab", "c" distinct from "a", "bc".
        if (i > 0) name += '\x1f';
        name += parts[i];
    }
    uuid_t ns;
    // Changing this namespace would change every derived id.
    uuid_parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8", ns);
    unsigned char out[16];
    uuid_generate_sha1(out, ns, name.data(), name.size());
    return text_of(out);
}

std::string derived_id(std::initializer_list<std::string_view> parts) {
    return derived_id(std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace bl_core::ids
