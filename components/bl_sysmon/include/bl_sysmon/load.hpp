#pragma once
// The three load metrics, which of them the tray shows, one sample, and the tray title made from them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_core/settings.hpp"
#include "support/json.hpp"
#include "support/outcome.hpp"

namespace bl_sysmon {

enum class Metric { Cpu = 0, Ram = 1, Disk = 2 };
inline constexpr std::array<Metric, 3> all_metrics = {Metric::Cpu, Metric::Ram, Metric::Disk};

struct Shown {
    bool cpu = false;
    bool ram = false;
    bool disk = false;

    std::vector<Metric> metrics() const;
    bool operator==(const Shown&) const = default;

    support::json::Json to_json() const;
    // An object with optional boolean keys, or an array of up to three booleans (cpu, ram, disk).
    static support::Outcome<Shown> from_json(const support::json::Json& j);
};

struct Load {
    double cpu_percent = 0;
    std::uint64_t cpu_cores = 0;
    std::uint64_t ram_used = 0;
    std::uint64_t ram_total = 0;
    std::uint64_t disk_used = 0;
    std::uint64_t disk_total = 0;
    std::optional<std::string> disk_mount;

    // The metric as a percentage; none for memory or disk of size 0.
    std::optional<double> get(Metric metric) const;
    support::json::Json to_json() const;
};

// The text beside the tray icon, e.g. "CPU \u20077%  RAM 62%"; labels are indexed by metric.
std::string title(const Load& load, const Shown& shown, const std::array<std::string, 3>& labels);

}  // namespace bl_sysmon

template <>
struct support::json::Codec<bl_sysmon::Shown> {
    static support::Outcome<bl_sysmon::Shown> decode(const support::json::Json& j) {
        return bl_sysmon::Shown::from_json(j);
    }
    static support::json::Json encode(const bl_sysmon::Shown& v) { return v.to_json(); }
};
