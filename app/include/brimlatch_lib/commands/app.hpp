#pragma once
// The commands of the page frame, the welcome screen and the settings tab: bringing a window up, quitting, the UI
// language, the onboarding flag, writing text to the clipboard and the focus reports of shown windows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands {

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

void register_app(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands

// Read only: a page sends its report, and the core never writes one back in this form.
template <> struct support::json::Codec<brimlatch_lib::commands::FocusReport> {
    static Read<brimlatch_lib::commands::FocusReport> decode(const Json& j);
};
