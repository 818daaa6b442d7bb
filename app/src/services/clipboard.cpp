#include "brimlatch_lib/services/clipboard.hpp"

#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "brimlatch_lib/events.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::clipboard {

namespace {
constexpr std::string_view kTarget = "brimlatch_lib::clipboard";
namespace watch = bl_platform::clipboard;
}  // namespace

std::unique_ptr<bl_clipboard::ClipboardService> make_service(framework::App& app, bl_core::Conn& conn,
                                                             const std::filesystem::path& data_dir) {
    return std::make_unique<bl_clipboard::ClipboardService>(
        conn, data_dir / state::kClipboardFolder,
        [&app] { app.emit_all(std::string(events::kClipboardChanged), nullptr); });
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

void ClipboardWork::stop() {
    state::AppState* state = nullptr;
    {
        std::lock_guard lock(mutex_);
        state = std::exchange(state_, nullptr);
    }
    if (state != nullptr) state->clipboard->stop_retention();
}

void start(framework::App& app) {
    auto* state = app.state<state::AppState>();
    if (state == nullptr) return;
    auto work = std::make_shared<ClipboardWork>(*state);
    app.manage(work);
    auto handle = watch::spawn_watcher([work](watch::ClipEvent event) { work->capture(std::move(event)); });
    support::log::info(kTarget, "clipboard watcher started", {{"backend", std::string(handle.backend())}});
    state->clipboard->set_watcher([handle] { return watcher_status(handle); });
    try {
        state->clipboard->start_retention(*state->db);
    } catch (const std::system_error&) {
        // Without the retention thread old entries stay until the next start; the history still records.
    }
}

}  // namespace brimlatch_lib::services::clipboard
