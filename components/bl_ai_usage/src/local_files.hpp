#pragma once
// What the readers of local log files share: the home folder, file names, times and the numbers in log text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bl_ai_usage::local {

// $HOME, or $USERPROFILE when HOME is unset; none when the value is empty.
std::optional<std::filesystem::path> home_dir();

// The part of the file name after its last dot, where the dot is not the name's first character: a name like
// ".log" has no extension.
bool has_extension(const std::filesystem::path& path, std::string_view extension);

// The modification time in Unix milliseconds (links followed); 0 when it cannot be read or is before 1970.
std::int64_t modified_ms(const std::filesystem::path& path);

// A folder (links followed).
bool is_directory(const std::filesystem::path& path);

// A signed decimal integer: an optional sign, then one or more ASCII digits, nothing else.
std::optional<std::int64_t> signed_int(std::string_view text);

// A floating-point number written the way programs print one: an optional sign, digits with an optional
// fraction and exponent, or inf, infinity or nan in any case. Read the same in every locale.
std::optional<double> parse_f64(std::string_view text);

// The value as a 64-bit integer when it fits.
std::optional<std::int64_t> narrow(__int128 value);

}  // namespace bl_ai_usage::local
