/*
 * Ties the clipboard history service to the application: changes go out as events, thumbnails are
 * served to pages, and pastes carry a stored token out of and back into the database. start brings
 * up the retention, then the watcher, then the housekeeping thread. The watcher hands each copy to
 * ClipboardWork::capture, which converts it and gives it to the service under a lock. The
 * housekeeping thread sleeps until a portal session or a timed pause needs looking after. stop
 * first refuses further captures and then takes the threads down.
 */
#include "brimlatch_lib/services/clipboard.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "bl_core/settings.hpp"
#include "brimlatch_lib/events.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::clipboard {

namespace {
constexpr std::string_view kTarget = "brimlatch_lib::clipboard";
namespace watch = bl_platform::clipboard;
using namespace std::chrono_literals;
constexpr auto kPortalIdle = 45s;
}  // namespace

std::unique_ptr<bl_clipboard::ClipboardService> make_service(
    framework::App& app, bl_core::Conn& conn, std::filesystem::path blob_dir,
    std::shared_ptr<const bl_platform::uinput::DeviceCalls> keyboard) {
    // The change callback keeps a reference to the app, so the app has to outlive the returned
    // service.
    return std::make_unique<bl_clipboard::ClipboardService>(
        conn, std::move(blob_dir),
        [&app](const bl_clipboard::Change& change) {
            app.emit_all(std::string(events::kClipboardChanged), bl_clipboard::to_json(change));
        },
        bl_clipboard::ClipboardService::system_clocks(), std::move(keyboard));
}

void serve_thumbnails(framework::App& app, bl_core::Db& db) {
    app.serve(std::string(bl_clipboard::thumb_route),
              [&db](std::string_view address) -> std::optional<framework::App::PageFile> {
                  // No connection, a failed read and a missing thumbnail all end as nullopt; of
                  // these only the failed read is logged.
                  auto conn = db.read();
                  if (!conn) return std::nullopt;
                  auto thumb = bl_clipboard::thumbnail(*conn, address);
                  if (!thumb) support::log::warn(kTarget, "thumbnail unread", {{"error", thumb.error().message()}});
                  if (!thumb || !*thumb) return std::nullopt;
                  return framework::App::PageFile{std::move(**thumb), "image/png"};
              });
}

support::Outcome<void> paste_into_focused(bl_core::Db& db, bl_clipboard::ClipboardService& service, bool ctrl_v) {
    // Read on every paste, whatever the road, so an unreadable token fails the keyboard road too.
    std::optional<std::string> token;
    {
        // The inner scope gives the connection up before the paste, so it is not held while the
        // paster works.
        auto conn = db.conn();
        if (!conn) return std::unexpected(conn.error().message());
        auto stored = bl_core::settings::get<std::string>(*conn, kPasteTokenKey);
        if (!stored) return std::unexpected(stored.error().message());
        token = std::move(*stored);
    }
    auto pasted = service.paster().paste(service.paste_method(), ctrl_v, std::move(token));
    // The wake comes before the error check: a failed paste may also have left a session open, and
    // the housekeeping has to choose its wait anew.
    service.wake_housekeeping();
    if (!pasted) return std::unexpected(pasted.error().text);
    // The paster hands back a token only when there is one to store. An error from here on is
    // returned although the paste itself went through.
    if (*pasted) {
        auto conn = db.conn();
        if (!conn) return std::unexpected(conn.error().message());
        if (auto stored = bl_core::settings::set<std::string>(*conn, kPasteTokenKey, **pasted); !stored)
            return std::unexpected(stored.error().message());
    }
    return {};
}

void housekeep(bl_core::Db& db, bl_clipboard::ClipboardService& service) {
    service.paster().close_if_idle(kPortalIdle);
    if (!service.pause_expired()) return;
    if (auto resumed = service.set_paused(db, false, std::nullopt); !resumed)
        support::log::error(kTarget, "failed to resume clipboard history", {{"error", resumed.error().message()}});
}

bl_clipboard::Copied to_copied(watch::ClipEvent event) {
    // The event is this function's own by-value parameter, visited as an lvalue, so a branch can
    // move the text or the bytes out of it.
    return std::visit(
        [](auto& e) -> bl_clipboard::Copied {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, watch::Text>) {
                return bl_clipboard::TextCapture{std::move(e.text)};
            } else if constexpr (std::is_same_v<E, watch::Image>) {
                return bl_clipboard::CopiedImage{std::move(e.mime), std::move(e.bytes)};
            } else if constexpr (std::is_same_v<E, watch::TooLarge>) {
                return bl_clipboard::OversizedCopy{e.image};
            } else {
                // The last branch takes whatever alternative is left, and compiles only if that
                // has paths.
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
            // Only the retrying and unavailable states carry a detail; the other two report none.
            if constexpr (std::is_same_v<S, watch::Starting>) return {handle.backend(), "starting", std::nullopt};
            else if constexpr (std::is_same_v<S, watch::Running>) return {handle.backend(), "running", std::nullopt};
            else if constexpr (std::is_same_v<S, watch::Retrying>) return {handle.backend(), "retrying", s.detail};
            else return {handle.backend(), "unavailable", s.detail};
        },
        handle.state());
}

void ClipboardWork::capture(watch::ClipEvent event, std::chrono::steady_clock::time_point copied_at) {
    // The lock is held through the whole capture. stop therefore waits for one in progress, and an
    // event that arrives after it finds stopped_ set and is dropped.
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    service_.handle_capture(db_, to_copied(std::move(event)), copied_at);
}

bool has_housekeeping(bl_clipboard::ClipboardService& service) {
    return service.paster().has_session() || service.pause_has_end();
}

support::Outcome<void> ClipboardWork::start_housekeeping() {
    auto started = housekeeping_.start("bl-clip-house", [this](support::Channel<std::monostate>& wake) {
        for (;;) {
            // With no session open and no pause to end, nothing falls due before a paste or a pause wakes it.
            auto next = has_housekeeping(service_) ? wake.recv_until(std::chrono::steady_clock::now() + pass_)
                                                   : wake.recv();
            if (std::holds_alternative<support::Closed>(next)) return;
            // Only a full wait of pass_ without a wake leads to housekeeping. A wake just goes
            // round the loop, so that has_housekeeping is asked again and the wait becomes timed
            // or open-ended.
            if (std::holds_alternative<support::TimedOut>(next)) housekeep(db_, service_);
        }
    });
    if (!started) return started;
    service_.set_housekeeping([this] { (void)housekeeping_.send({}); });
    // A pause made before the wake was set is looked at once.
    (void)housekeeping_.send({});
    return {};
}

void ClipboardWork::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // The hook goes before the thread it sends to, so the service has no stopped thread to wake.
    service_.set_housekeeping(nullptr);
    housekeeping_.stop();
    service_.stop_retention();
}

std::shared_ptr<ClipboardWork> start(bl_core::Db& db, bl_clipboard::ClipboardService& service,
                                     std::filesystem::path held_dir) {
    auto work = std::make_shared<ClipboardWork>(db, service);
    // Without the retention thread old entries stay until the next start; the history still records. It starts
    // before the watcher, so that the copies an earlier run left waiting come before any made now.
    if (auto started = service.start_retention(db, std::move(held_dir)); !started)
        support::log::warn(kTarget, "the clipboard retention did not start", {{"error", started.error()}});
    // The callback holds its own share of the work, so a late event still finds the object and its
    // stopped_ flag, even when the caller has let go.
    auto handle = watch::spawn_watcher([work](watch::ClipEvent event, std::chrono::steady_clock::time_point copied_at) {
        work->capture(std::move(event), copied_at);
    });
    support::log::info(kTarget, "clipboard watcher started", {{"backend", std::string(handle.backend())}});
    service.set_watcher([handle] { return watcher_status(handle); });
    // Without the housekeeping an idle portal session stays open and an ended pause waits for the user.
    if (auto started = work->start_housekeeping(); !started)
        support::log::warn(kTarget, "the clipboard housekeeping did not start", {{"error", started.error()}});
    return work;
}

}  // namespace brimlatch_lib::services::clipboard
