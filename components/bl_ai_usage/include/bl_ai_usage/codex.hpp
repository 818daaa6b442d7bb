#pragma once
// Codex's usage limits, read from the newest rate-limit event in its session logs; no network.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "bl_ai_usage/records.hpp"

namespace bl_ai_usage::codex {

struct SessionLog {
    std::filesystem::path path;
    std::int64_t modified_ms;  // 0 when unknown
};

// CODEX_HOME as given, else $HOME/.codex (or $USERPROFILE/.codex); none without a home.
std::optional<std::filesystem::path> home_dir();

// Appends every "jsonl" file under folder, which sits at the given level below the sessions folder (level 0);
// folders are listed down to level 4.
void collect_jsonl(const std::filesystem::path& folder, int level, std::vector<SessionLog>& list);

// The first value stored under key anywhere in value, depth first, object members in ascending key order.
// Walks with a stack of its own: a log line may nest as deep as its length allows.
const support::json::Json* find_key(const support::json::Json& value, std::string_view key);

// The reading of the last rate-limit line in the bytes at a log's end, or none without one; modified_ms is the
// time of a line that has none. Error-free: an entry without windows is still a reading.
std::optional<ProviderUsage> read_log_tail(std::string_view bytes, std::int64_t modified_ms);

class Codex {
public:
    // The sessions folder when it is a folder.
    std::optional<std::filesystem::path> detect() const;
    // Reads at most the last 512 KiB of each of the 20 newest logs; every failure is the entry's error.
    ProviderUsage fetch(const std::filesystem::path& sessions) const;
};

}  // namespace bl_ai_usage::codex
