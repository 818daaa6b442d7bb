#pragma once
// What every usage reader returns: providers with their usage windows, and the merge of one refresh's readings
// with the previous list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace bl_ai_usage {

struct UsageWindow {
    std::string id;
    std::string label;
    std::optional<double> used_percent;
    std::optional<std::int64_t> resets_at;
    std::optional<std::string> detail;

    support::json::Json to_json() const;
    bool operator==(const UsageWindow&) const = default;
};

struct ProviderUsage {
    std::string provider;  // "claude", "codex", "antigravity"
    std::string name;
    std::optional<std::string> plan;
    std::vector<UsageWindow> windows;
    std::string source;  // "live" or "local"
    std::optional<std::int64_t> as_of;
    std::optional<std::string> error;  // an error code or a free English text

    support::json::Json to_json() const;
    bool operator==(const ProviderUsage&) const = default;
};

// Keeps the previous entries named in keep, then appends the fresh ones (an "offline" or "rate_limited" entry
// without windows borrows the last known windows), live providers first.
std::vector<ProviderUsage> merge(std::span<const ProviderUsage> previous, std::span<const std::string> keep,
                                 std::vector<ProviderUsage> fresh);

}  // namespace bl_ai_usage
