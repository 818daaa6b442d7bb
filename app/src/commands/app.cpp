#include "brimlatch_lib/commands/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "bl_core/error.hpp"
#include "bl_core/hlc.hpp"
#include "bl_core/settings.hpp"
#include "bl_platform/paste.hpp"
#include "brimlatch_lib/shell/cli.hpp"
#include "brimlatch_lib/shell/state.hpp"
#include "brimlatch_lib/shell/windows.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::commands {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib::commands::app";
using state::AppState;

Json language_state(AppState& state) {
    i18n::LangPref pref;
    {
        std::lock_guard lock(state.lang_pref_mutex);
        pref = state.lang_pref;
    }
    Json j;
    j["pref"] = std::string(i18n::pref_text(pref));
    j["resolved"] = std::string(i18n::code(i18n::resolve(pref)));
    return j;
}

// Whether the virtual-keyboard device can already be opened for writing.
bool uinput_writable() { return ::access("/dev/uinput", W_OK) == 0; }

// Whether the privilege helper that installs the device rule is on PATH.
bool pkexec_available() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::filesystem::path dir(std::string(rest.substr(0, colon)));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (!dir.empty() && ::access((dir / "pkexec").c_str(), X_OK) == 0) return true;
    }
    return false;
}

CmdError internal(const bl_core::Error& e) { return {Code::Internal, e.message()}; }

std::expected<void, CmdError> app_show(framework::App& app, std::string target) {
    auto parsed = shell::parse_target(target);
    if (!parsed) return std::unexpected(CmdError{Code::Invalid, "unknown target " + bl_core::quoted(target)});
    windows::show(app, *parsed, bl_core::hlc::system_ms());
    return {};
}

std::expected<void, CmdError> app_quit(framework::App& app) {
    app.quit(0);
    return {};
}

std::expected<Json, CmdError> app_get_language(AppState& state) { return language_state(state); }

std::expected<Json, CmdError> app_set_language(framework::App& app, AppState& state, i18n::LangPref language) {
    {
        auto conn = state.db->conn();
        if (!conn) return std::unexpected(internal(conn.error()));
        if (auto stored = bl_core::settings::set(*conn, "ui.language", language); !stored)
            return std::unexpected(internal(stored.error()));
    }
    {
        std::lock_guard lock(state.lang_pref_mutex);
        state.lang_pref = language;
    }
    Json now = language_state(state);
    app.emit_all("ui://language", now);
    return now;
}

std::expected<Json, CmdError> app_onboarding(AppState& state) {
    bool done = false;
    {
        auto conn = state.db->conn();
        if (!conn) return std::unexpected(internal(conn.error()));
        auto stored = bl_core::settings::get<bool>(*conn, "onboarding.done");
        if (!stored) return std::unexpected(internal(stored.error()));
        done = stored->value_or(false);
    }
    // The device probes run after the connection is back, so other commands do not wait on them.
    bool offer = !uinput_writable() && pkexec_available();
    Json j;
    j["done"] = done;
    j["offerUinput"] = offer;
    return j;
}

std::expected<void, CmdError> app_onboarding_finish(AppState& state) {
    auto conn = state.db->conn();
    if (!conn) return std::unexpected(internal(conn.error()));
    if (auto stored = bl_core::settings::set(*conn, "onboarding.done", true); !stored)
        return std::unexpected(internal(stored.error()));
    return {};
}

std::expected<void, CmdError> clipboard_write(framework::App&, std::string text) {
    auto written = bl_platform::paste::write_text(text);
    if (!written) return std::unexpected(CmdError{Code::Internal, written.error().message()});
    return {};
}

std::expected<void, CmdError> diag_focus_report(AppState& state, FocusReport report) {
    report.reported_at_ms = bl_core::hlc::system_ms();
    support::log::info(kTarget, "focus report",
                       {{"label", report.label},
                        {"document_focused", report.document_focused},
                        {"input_focused", report.input_focused},
                        {"latency_ms", report.latency_ms()}});
    std::lock_guard lock(state.focus_reports_mutex);
    state.focus_reports.push_back(std::move(report));
    return {};
}

std::expected<Json, CmdError> diag_focus_stats(AppState& state) {
    std::lock_guard lock(state.focus_reports_mutex);
    return focus_stats(state.focus_reports).to_json();
}

std::expected<void, CmdError> clip_accessibility_request() {
    return std::unexpected(CmdError{Code::Unsupported, "only needed on macOS"});
}

}  // namespace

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

}  // namespace brimlatch_lib::commands

support::json::Read<brimlatch_lib::commands::FocusReport> support::json::Codec<brimlatch_lib::commands::FocusReport>::decode(
    const Json& j) {
    using brimlatch_lib::commands::FocusReport;
    namespace sj = support::json;
    FocusReport r;
    auto label = sj::field(j, "label");
    if (!label) return std::unexpected(label.error());
    auto label_text = sj::read_string(**label);
    if (!label_text) return std::unexpected(label_text.error());
    r.label = std::move(*label_text);
    for (auto [key, slot] : {std::pair{"documentFocused", &r.document_focused}, std::pair{"inputFocused", &r.input_focused}}) {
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
        auto u = sj::read_u64(**at);
        if (!u) return std::unexpected(u.error());
    }
    return r;
}

namespace brimlatch_lib::commands {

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
    for (const auto& r : reports)
        if (r.label != "main") popups.push_back(&r);
    std::vector<std::uint64_t> latencies;
    for (const auto* r : popups) {
        latencies.push_back(r->latency_ms());
        if (r->document_focused && r->input_focused) ++stats.focused;
    }
    std::ranges::sort(latencies);
    stats.total = popups.size();
    if (!latencies.empty()) {
        stats.latency_p50 = latencies[latencies.size() / 2];
        stats.latency_max = latencies.back();
    }
    for (auto it = popups.rbegin(); it != popups.rend() && stats.recent.size() < 10; ++it) stats.recent.push_back(**it);
    return stats;
}

void register_app(Dispatcher& dispatcher) {
    auto state = state_param<AppState>;
    dispatcher.add("app_show", Mode::Main, app_show, app_param, arg<std::string>("target"));
    dispatcher.add("app_quit", Mode::Main, app_quit, app_param);
    dispatcher.add("app_get_language", Mode::Main, app_get_language, state);
    dispatcher.add("app_set_language", Mode::Main, app_set_language, app_param, state, arg<i18n::LangPref>("language"));
    dispatcher.add("app_onboarding", Mode::Main, app_onboarding, state);
    dispatcher.add("app_onboarding_finish", Mode::Main, app_onboarding_finish, state);
    dispatcher.add("clipboard_write", Mode::Main, clipboard_write, app_param, arg<std::string>("text"));
    dispatcher.add("diag_focus_report", Mode::Main, diag_focus_report, state, arg<FocusReport>("report"));
    dispatcher.add("diag_focus_stats", Mode::Main, diag_focus_stats, state);
    dispatcher.add("clip_accessibility_request", Mode::Main, clip_accessibility_request);
}

}  // namespace brimlatch_lib::commands
