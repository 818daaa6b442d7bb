/*
 * Takes focus reports sent by a page, stamps them with their arrival time, logs them and adds them
 * to the shared focus_reports state, from which the statistics command answers. The codec runs
 * first, while the dispatcher's argument is read, so the report handler sees only reports that
 * decoded completely.
 */
#include "brimlatch_lib/commands/diagnostics.hpp"

#include <utility>

#include "bl_core/clock.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "support/log.hpp"

using brimlatch_lib::services::focus_reports::FocusReport;

support::Outcome<FocusReport> support::json::Codec<FocusReport>::decode(const Json& j) {
    namespace sj = support::json;
    FocusReport r;
    auto label = sj::field(j, "label");
    if (!label) return std::unexpected(label.error());
    auto label_text = sj::read_string(**label);
    if (!label_text) return std::unexpected(label_text.error());
    r.label = std::move(*label_text);
    // Each slot points into r, so the loop fills the matching field directly. The first key that
    // is missing or cannot be read ends decoding: if documentFocused reads but inputFocused does
    // not, the error is returned and the half-filled report is dropped.
    for (auto [key, slot] :
         {std::pair{"documentFocused", &r.document_focused}, std::pair{"inputFocused", &r.input_focused}}) {
        auto f = sj::field(j, key);
        if (!f) return std::unexpected(f.error());
        auto b = sj::read_bool(**f);
        if (!b) return std::unexpected(b.error());
        *slot = *b;
    }
    for (auto [key, slot] : {std::pair{"sentAtMs", &r.sent_at_ms}, std::pair{"shownAtMs", &r.shown_at_ms}}) {
        auto f = sj::field(j, key);
        if (!f) return std::unexpected(f.error());
        auto u = sj::read_u64(**f);
        if (!u) return std::unexpected(u.error());
        *slot = *u;
    }
    // Whatever the page says about the arrival time is replaced on arrival; it only has to read.
    if (auto at = sj::opt_field(j, "reportedAtMs")) {
        // The value is read only to be checked and is not put into r; an absent key is accepted.
        auto u = sj::read_u64(**at);
        if (!u) return std::unexpected(u.error());
    }
    return r;
}

namespace brimlatch_lib::commands::diagnostics {

namespace {

// The diagnostics were split from the application commands; their log lines keep the target they always had.
constexpr std::string_view kTarget = "brimlatch_lib::commands::app";
using state::AppState;

std::expected<void, CmdError> diag_focus_report(AppState& state, FocusReport report) {
    // Stamped before the logging and the add, so the log line and the stored report come from the
    // same completed report.
    report.reported_at_ms = bl_core::now_ms();
    support::log::info(kTarget, "focus report",
                       {{"label", report.label},
                        {"document_focused", report.document_focused},
                        {"input_focused", report.input_focused},
                        {"latency_ms", report.latency_ms()}});
    // This comes last because the move may leave the label empty, and the log line above still
    // needs it.
    state.focus_reports.add(std::move(report));
    return {};
}

std::expected<Json, CmdError> diag_focus_stats(AppState& state) { return state.focus_reports.stats().to_json(); }

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    auto state = state_param<AppState>;
    dispatcher.add("diag_focus_report", Mode::Main, diag_focus_report, state, arg<FocusReport>("report"));
    dispatcher.add("diag_focus_stats", Mode::Main, diag_focus_stats, state);
}

}  // namespace brimlatch_lib::commands::diagnostics
