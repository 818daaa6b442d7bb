#pragma once
// Record identifiers: lower-case hyphenated UUID texts.
#include <span>
#include <string>
#include <string_view>

namespace bl_core::ids {

// Version 7: time-ordered, 48-bit Unix milliseconds then random bits.
std::string new_id();
// Version 5 in the OID name space over the parts joined by the byte 0x1F: equal on every device.
std::string derived_id(std::span<const std::string_view> parts);
std::string derived_id(std::initializer_list<std::string_view> parts);

}  // namespace bl_core::ids
