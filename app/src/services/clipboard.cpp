#include "brimlatch_lib/services/clipboard.hpp"

#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "bl_core/settings.hpp"
#include "brimlatch_lib/events.hpp"
#include "framework/state.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::clipboard {

namespace {
constexpr std::string_view kTarget = "brimlatch_lib::clipboard";
namespace watch = bl_platform::clipboard;
using namespace std::chrono_literals;
constexpr auto kHousekeepingInterval = 10s;
constexpr auto kPortalIdle = 45s;
}  // namespace

std::unique_ptr<bl_clipboard::ClipboardService> make_service(
    framework::App& app, bl_core::Conn& conn, const std::filesystem::path& data_dir,
    std::shared_ptr<const bl_platform::uinput::DeviceCalls> keyboard) {
    return std::make_unique<bl_clipboard::ClipboardService>(
        conn, data_dir / state::kClipboardFolder,
        [&app] { app.emit_all(std::string(events::kClipboardChanged), nullptr); },
        bl_clipboard::ClipboardService::system_clocks(), std::move(keyboard));
}

std::expected<void, std::string> paste_into_focused(state::AppState& state, bool ctrl_v) {
    // Read on every paste, whatever the road, so an unreadable token fails the keyboard road too.
    std::optional<std::string> token;
    {
        auto conn = state.db->conn();
        if (!conn) return std::unexpected(conn.error().message());
        auto stored = bl_core::settings::get<std::string>(*conn, kPasteTokenKey);
        if (!stored) return std::unexpected(stored.error().message());
        token = std::move(*stored);
    }
    auto pasted = state.clipboard->paster().paste(state.clipboard->paste_method(), ctrl_v, std::move(token));
    if (!pasted) return std::unexpected(pasted.error().text);
    if (*pasted) {
        auto conn = state.db->conn();
        if (!conn) return std::unexpected(conn.error().message());
        if (auto stored = bl_core::settings::set<std::string>(*conn, kPasteTokenKey, **pasted); !stored)
            return std::unexpected(stored.error().message());
    }
    return {};
}

void housekeep(state::AppState& state) {
    state.clipboard->paster().close_if_idle(kPortalIdle);
    if (!state.clipboard->pause_expired()) return;
    if (auto resumed = state.clipboard->set_paused(*state.db, false, std::nullopt); !resumed)
        support::log::error(kTarget, "failed to resume clipboard history", {{"error", resumed.error().message()}});
}

bl_clipboard::Copied to_copied(watch::ClipEvent event) {
    return std::visit(
        [](auto& e) -> bl_clipboard::Copied {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, watch::Text>) {
                return bl_clipboard::TextCapture{std::move(e.text)};
            } else if constexpr (std::is_same_v<E, watch::Image>) {
                return bl_clipboard::CopiedImage{std::move(e.mime), std::move(e.bytes)};
            } else {
                bl_clipboard::FilesCapture files;
                for (auto& path : e.paths) files.paths.push_back(path.string());
                return files;
            }
        },
        event);
}

bl_clipboard::WatcherStatus watcher_status(const watch::WatcherHandle& handle) {
    return std::visit(
        [&](const auto& s) -> bl_clipboard::WatcherStatus {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, watch::Starting>) return {handle.backend(), "starting", std::nullopt};
            else if constexpr (std::is_same_v<S, watch::Running>) return {handle.backend(), "running", std::nullopt};
            else if constexpr (std::is_same_v<S, watch::Retrying>) return {handle.backend(), "retrying", s.detail};
            else return {handle.backend(), "unavailable", s.detail};
        },
        handle.state());
}

void ClipboardWork::capture(watch::ClipEvent event) {
    std::lock_guard lock(mutex_);
    if (state_ == nullptr) return;
    state_->clipboard->handle_capture(*state_->db, to_copied(std::move(event)));
}

void ClipboardWork::start_housekeeping() {
    housekeeping_ = support::NamedThread("bl-clip-house", [this] {
        for (;;) {
            auto next = housekeeping_stop_.recv_until(std::chrono::steady_clock::now() + kHousekeepingInterval);
            if (std::holds_alternative<support::Closed>(next)) return;
            housekeep(housekept_);
        }
    });
}

void ClipboardWork::stop() {
    state::AppState* state = nullptr;
    {
        std::lock_guard lock(mutex_);
        state = std::exchange(state_, nullptr);
    }
    housekeeping_stop_.close();
    housekeeping_.join();
    if (state != nullptr) state->clipboard->stop_retention();
}

void start(framework::App& app) {
    auto* state = framework::with_state<state::AppState>(app, kTarget, [](state::AppState& s) { return &s; })
                      .value_or(nullptr);
    if (state == nullptr) return;
    auto work = std::make_shared<ClipboardWork>(*state);
    state->parts.own("the clipboard", work);
    auto handle = watch::spawn_watcher([work](watch::ClipEvent event) { work->capture(std::move(event)); });
    support::log::info(kTarget, "clipboard watcher started", {{"backend", std::string(handle.backend())}});
    state->clipboard->set_watcher([handle] { return watcher_status(handle); });
    try {
        state->clipboard->start_retention(*state->db);
    } catch (const std::system_error&) {
        // Without the retention thread old entries stay until the next start; the history still records.
    }
    try {
        work->start_housekeeping();
    } catch (const std::system_error&) {
        // Without it an idle portal session stays open and an ended pause waits for the user.
    }
}

}  // namespace brimlatch_lib::services::clipboard
