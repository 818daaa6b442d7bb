/*
 * Keeps a bounded list of focus reports and sums it up: how many popups got the focus and how long
 * they took to report. add drops the oldest record beyond kKept, and stats computes everything
 * anew from the list, both under one mutex.
 */
#include "brimlatch_lib/services/focus_reports.hpp"

#include <algorithm>

#include "brimlatch_lib/windows/target.hpp"

namespace brimlatch_lib::services::focus_reports {

using support::json::Json;

// A report that never came counts as 0 ms, and so does one stamped before its sending; the
// comparison keeps the unsigned subtraction from wrapping round.
std::uint64_t FocusReport::latency_ms() const {
    std::uint64_t at = reported_at_ms.value_or(0);
    return at > sent_at_ms ? at - sent_at_ms : 0;
}

Json FocusReport::to_json() const {
    Json j;
    j["label"] = label;
    j["documentFocused"] = document_focused;
    j["inputFocused"] = input_focused;
    j["sentAtMs"] = sent_at_ms;
    j["shownAtMs"] = shown_at_ms;
    j["reportedAtMs"] = support::json::or_null(reported_at_ms);
    return j;
}

Json FocusStats::to_json() const {
    Json j;
    j["total"] = total;
    j["focused"] = focused;
    j["latencyP50"] = support::json::or_null(latency_p50);
    j["latencyMax"] = support::json::or_null(latency_max);
    j["recent"] = Json::array();
    for (const auto& r : recent) j["recent"].push_back(r.to_json());
    return j;
}

FocusStats focus_stats(const std::vector<FocusReport>& reports) {
    FocusStats stats;
    std::vector<const FocusReport*> popups;
    // Reports of the main window are left out of all the figures.
    for (const auto& r : reports)
        if (r.label != windows::kMainWindow) popups.push_back(&r);
    std::vector<std::uint64_t> latencies;
    for (const auto* r : popups) {
        latencies.push_back(r->latency_ms());
        if (r->document_focused && r->input_focused) ++stats.focused;
    }
    std::ranges::sort(latencies);
    stats.total = popups.size();
    if (!latencies.empty()) {
        // This takes the upper middle: of the sorted latencies 10, 20, 30, 40 it picks index 2,
        // which is 30.
        stats.latency_p50 = latencies[latencies.size() / 2];
        stats.latency_max = latencies.back();
    }
    // Newest first, at most ten.
    for (auto it = popups.rbegin(); it != popups.rend() && stats.recent.size() < 10; ++it) stats.recent.push_back(**it);
    return stats;
}

void FocusReports::add(FocusReport report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    // Moving a thousand small records along is cheap beside the page round trip that brought this one.
    if (reports_.size() > kKept) reports_.erase(reports_.begin());
}

FocusStats FocusReports::stats() const {
    std::lock_guard lock(mutex_);
    return focus_stats(reports_);
}

}  // namespace brimlatch_lib::services::focus_reports
