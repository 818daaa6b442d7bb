#pragma once
// The popup focus diagnostics: the report a page sends after its window was shown, and the statistics over the
// reports of this run.
#include "brimlatch_lib/commands/dispatch.hpp"
#include "brimlatch_lib/services/focus_reports.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::commands::diagnostics {

// Adds diag_focus_report and diag_focus_stats.
void register_commands(Dispatcher& dispatcher);

}  // namespace brimlatch_lib::commands::diagnostics

// Read only: a page sends its report, and the core never writes one back in this form.
template <>
struct support::json::Codec<brimlatch_lib::services::focus_reports::FocusReport> {
    static support::Outcome<brimlatch_lib::services::focus_reports::FocusReport> decode(const Json& j);
};
