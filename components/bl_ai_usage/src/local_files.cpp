/*
 * Small helpers that answer with an empty optional, false or 0 when a file or a number cannot be
 * read. The number parsers accept a text only as a whole, and signed_int leaves the range check to
 * narrow.
 */
#include "local_files.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

namespace bl_ai_usage::local {

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home);
}

bool has_extension(const std::filesystem::path& path, std::string_view extension) {
    const std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    // The extension is given without its dot: "a.tar.gz" matches "gz" but not "tar.gz".
    return std::string_view(name).substr(dot + 1) == extension;
}

std::int64_t modified_ms(const std::filesystem::path& path) {
    std::error_code ec;
    auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return 0;
    // The file clock may have its own epoch, so the time is converted to the system clock before
    // it is counted from 1970.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::file_clock::to_sys(time).time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

bool is_directory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::optional<std::int64_t> signed_int(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Unsigned from_chars takes no sign, so "+-5" is refused once its plus is gone. The sign is
    // put back in 128 bits: "-9223372036854775808" is read as 2^63, negated without overflow, and
    // still fits.
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return narrow(negative ? -static_cast<__int128>(v) : static_cast<__int128>(v));
}

std::optional<double> parse_f64(std::string_view s) {
    // from_chars takes no plus sign; one before a minus sign is no number.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number out of range, such as "1e999", is refused too.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> narrow(__int128 value) {
    if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace bl_ai_usage::local
