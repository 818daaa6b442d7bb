/*
 * Turns raw load figures into percentages, JSON and a one-line title. Load::get derives a
 * percentage from the used and total amounts, and title walks the metrics, keeps those switched on
 * in Shown and formats what get returns. A metric whose total is zero has no percentage, and title
 * then prints a dash instead of a misleading 0%.
 */
#include "bl_sysmon/load.hpp"

#include <cmath>

#include <fmt/format.h>

namespace bl_sysmon {

using support::json::Json;

std::vector<Metric> Shown::metrics() const {
    std::vector<Metric> out;
    if (cpu) out.push_back(Metric::Cpu);
    if (ram) out.push_back(Metric::Ram);
    if (disk) out.push_back(Metric::Disk);
    return out;
}

Json Shown::to_json() const {
    Json j;
    j["cpu"] = cpu;
    j["ram"] = ram;
    j["disk"] = disk;
    return j;
}

// Keys, slots and array positions share one order, so index 1 means ram in both forms. Missing
// keys or elements keep their defaults and unknown keys are ignored, but one value that read_bool
// refuses fails the whole read.
support::Outcome<Shown> Shown::from_json(const Json& j) {
    Shown s;
    bool* slots[] = {&s.cpu, &s.ram, &s.disk};
    if (j.is_object()) {
        const char* keys[] = {"cpu", "ram", "disk"};
        for (int i = 0; i < 3; ++i) {
            auto it = j.find(keys[i]);
            if (it == j.end()) continue;
            auto b = support::json::read_bool(*it);
            if (!b) return std::unexpected(b.error());
            *slots[i] = *b;
        }
        return s;
    }
    if (j.is_array()) {
        // Checked before the loop because slots has room for indexes 0 to 2 only.
        if (j.size() > 3)
            return std::unexpected(fmt::format("invalid length {}, expected struct Shown with 3 elements", j.size()));
        for (std::size_t i = 0; i < j.size(); ++i) {
            auto b = support::json::read_bool(j[i]);
            if (!b) return std::unexpected(b.error());
            *slots[i] = *b;
        }
        return s;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected struct Shown", j.type_name()));
}

std::optional<double> Load::get(Metric metric) const {
    switch (metric) {
        case Metric::Cpu: return cpu_percent;
        case Metric::Ram:
            if (ram_total == 0) return std::nullopt;
            // Converting to double before multiplying keeps used * 100 from overflowing 64 bits.
            // 616 of 1000 gives 61.6, and a used figure above the total is capped at 100.
            return std::min(100.0, static_cast<double>(ram_used) * 100.0 / static_cast<double>(ram_total));
        case Metric::Disk:
            if (disk_total == 0) return std::nullopt;
            return std::min(100.0, static_cast<double>(disk_used) * 100.0 / static_cast<double>(disk_total));
    }
    return std::nullopt;
}

Json Load::to_json() const {
    Json j;
    j["cpuPercent"] = cpu_percent;
    j["cpuCores"] = cpu_cores;
    j["ramUsed"] = ram_used;
    j["ramTotal"] = ram_total;
    j["diskUsed"] = disk_used;
    j["diskTotal"] = disk_total;
    j["diskMount"] = support::json::or_null(disk_mount);
    return j;
}

std::string title(const Load& load, const Shown& shown, const std::array<std::string, 3>& labels) {
    std::string out;
    for (Metric m : all_metrics) {
        bool on = (m == Metric::Cpu && shown.cpu) || (m == Metric::Ram && shown.ram) ||
                  (m == Metric::Disk && shown.disk);
        if (!on) continue;
        if (!out.empty()) out += "  ";
        // The enumerator's value is the index, so labels must follow the order of Metric.
        const std::string& label = labels[static_cast<std::size_t>(m)];
        auto value = load.get(m);
        if (!value) {
            out += fmt::format("{} \u2013", label);
            continue;
        }
        // std::round rounds halves away from zero; the clamp keeps NaN and huge values printable.
        double rounded = std::round(*value);
        std::uint32_t n = !(rounded > 0)            ? 0u
                          : rounded >= 4294967295.0 ? 4294967295u
                                                    : static_cast<std::uint32_t>(rounded);
        // The figure space pads a single digit, so the title keeps its width when 9% becomes 10%.
        out += fmt::format("{} {}{}%", label, n < 10 ? "\u2007" : "", n);
    }
    return out;
}

}  // namespace bl_sysmon
