#pragma once
// Trimming of Unicode white space for the accelerator and settings texts.
#include <string_view>

namespace bl_platform::text {

// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s);

}  // namespace bl_platform::text
