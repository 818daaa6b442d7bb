#pragma once
// The focus reports the pages send each time a window is shown, the newest of this run kept, and the statistics
// over them that the diagnostics show: how often the popups got the keyboard focus and how long a show took.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace brimlatch_lib::services::focus_reports {

// What a page says about the keyboard focus right after its window was shown.
struct FocusReport {
    std::string label;
    bool document_focused = false;
    bool input_focused = false;
    std::uint64_t sent_at_ms = 0;
    std::uint64_t shown_at_ms = 0;
    std::optional<std::uint64_t> reported_at_ms;  // set by the core on arrival

    // Milliseconds from the show request to the report; 0 when the clocks disagree.
    std::uint64_t latency_ms() const;
    support::json::Json to_json() const;
};

struct FocusStats {
    std::uint64_t total = 0;
    std::uint64_t focused = 0;
    std::optional<std::uint64_t> latency_p50;
    std::optional<std::uint64_t> latency_max;
    std::vector<FocusReport> recent;  // the last ten, newest first

    support::json::Json to_json() const;
};

// Statistics over the reports of every window but "main".
FocusStats focus_stats(const std::vector<FocusReport>& reports);

// The newest reports of this run, in arrival order. A page that reports in a loop must not grow the memory without
// end, so past kKept the oldest report goes for each new one. Any thread.
class FocusReports {
public:
    static constexpr std::size_t kKept = 1000;

    void add(FocusReport report);
    // focus_stats over the kept reports, computed under the lock.
    FocusStats stats() const;

private:
    mutable std::mutex mutex_;
    std::vector<FocusReport> reports_;  // guarded by mutex_
};

}  // namespace brimlatch_lib::services::focus_reports
