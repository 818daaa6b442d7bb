#pragma once
// Trimming of Unicode white space, for what a person typed or a tool printed.
#include <string_view>

namespace support::text {

// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s);

}  // namespace support::text
