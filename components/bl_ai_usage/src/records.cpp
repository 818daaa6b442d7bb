/*
 * Turns usage readings into JSON and joins a new round of readings with the one before. merge puts
 * the kept old readings first, then the fresh ones, and finally moves the live ones to the front.
 */
#include "bl_ai_usage/records.hpp"

#include <algorithm>

namespace bl_ai_usage {

using support::json::Json;
using support::json::or_null;

Json UsageWindow::to_json() const {
    Json j;
    j["id"] = id;
    j["label"] = label;
    j["usedPercent"] = or_null(used_percent);
    j["resetsAt"] = or_null(resets_at);
    j["detail"] = or_null(detail);
    return j;
}

Json ProviderUsage::to_json() const {
    Json j;
    j["provider"] = provider;
    j["name"] = name;
    j["plan"] = or_null(plan);
    // Set before the loop, so a reading without windows still has the key, with an empty array.
    j["windows"] = Json::array();
    for (const auto& w : windows) j["windows"].push_back(w.to_json());
    j["source"] = source;
    j["asOf"] = or_null(as_of);
    j["error"] = or_null(error);
    return j;
}

std::vector<ProviderUsage> merge(std::span<const ProviderUsage> previous, std::span<const std::string> keep,
                                 std::vector<ProviderUsage> fresh) {
    std::vector<ProviderUsage> out;
    for (const auto& id : keep) {
        auto it = std::ranges::find_if(previous, [&](const auto& p) { return p.provider == id; });
        if (it != previous.end()) out.push_back(*it);
    }
    for (auto& f : fresh) {
        bool transient = f.error == "rate_limited" || f.error == "offline";
        // After a passing failure the old numbers stay on show: windows and their time are taken
        // over together, so the age stays true, and the new error remains beside them.
        if (transient && f.windows.empty()) {
            auto it = std::ranges::find_if(
                previous, [&](const auto& p) { return p.provider == f.provider && !p.windows.empty(); });
            if (it != previous.end()) {
                f.windows = it->windows;
                f.as_of = it->as_of;
                if (!f.plan) f.plan = it->plan;
            }
        }
        out.push_back(std::move(f));
    }
    // The sort is stable, so readings keep their order within each group.
    std::ranges::stable_sort(out, {}, [](const ProviderUsage& p) { return p.source == "live" ? 0 : 1; });
    return out;
}

}  // namespace bl_ai_usage
