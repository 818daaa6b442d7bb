#pragma once
// Antigravity shows no usage numbers anywhere; what its command-line logs do tell is when it last ran out of
// quota. That time is the one "quota_hit" window of its entry.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "bl_ai_usage/records.hpp"

namespace bl_ai_usage::antigravity {

// The current offset of local time from UTC in milliseconds, positive east of Greenwich; 0 when unknown.
std::int64_t local_offset_ms();

class Antigravity {
public:
    // The log folder inside $HOME/.gemini/antigravity-cli, when that tool folder is a folder; the log folder
    // itself need not exist.
    std::optional<std::filesystem::path> detect() const;
    // The time of the newest dated quota error, searching the logs from the greatest name down.
    ProviderUsage fetch(const std::filesystem::path& log_folder) const;
};

}  // namespace bl_ai_usage::antigravity
