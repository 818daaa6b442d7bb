#pragma once
// Antigravity shows no usage numbers anywhere; what its command-line logs do tell is when it last ran out of
// quota. That time is the one "quota_hit" window of its entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "bl_ai_usage/records.hpp"

namespace bl_ai_usage::antigravity {

// The current offset of local time from UTC in milliseconds, positive east of Greenwich; 0 when unknown.
std::int64_t local_offset_ms();

// The entry a log's whole text gives for a log of that year: the last quota error's local time as "asOf" (none
// when its numbers overflow) with one "quota_hit" window; nothing when the text is not UTF-8, holds no quota
// error, or the last one has no readable time.
std::optional<ProviderUsage> read_log(std::string_view text, std::int64_t year);

class Antigravity {
public:
    // The log folder inside $HOME/.gemini/antigravity-cli, when that tool folder is a folder; the log folder
    // itself need not exist.
    std::optional<std::filesystem::path> detect() const;
    // The time of the newest dated quota error, searching the logs from the greatest name down.
    ProviderUsage fetch(const std::filesystem::path& log_folder) const;
};

}  // namespace bl_ai_usage::antigravity
