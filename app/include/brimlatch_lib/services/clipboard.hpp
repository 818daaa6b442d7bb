#pragma once
// The clipboard history at work in the program: the watcher's captures fed into the service, the retention
// thread, the paste step of auto-paste and the housekeeping thread, and their end at exit. The service itself,
// with its pause and settings, is the component's; the state holds it and start-up hands it here.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bl_clipboard/service.hpp"
#include "bl_core/db.hpp"
#include "bl_platform/clipboard.hpp"
#include "framework/app.hpp"
#include "support/channel.hpp"
#include "support/outcome.hpp"
#include "support/thread.hpp"

namespace brimlatch_lib::services::clipboard {

// The service as start-up builds it, reading its settings on the connection start-up holds, with its pictures in
// `blob_dir`; every change it announces reaches all windows as "clipboard://changed".
// `keyboard` stands in for the virtual keyboard's system calls in tests.
std::unique_ptr<bl_clipboard::ClipboardService> make_service(
    framework::App& app, bl_core::Conn& conn, std::filesystem::path blob_dir,
    std::shared_ptr<const bl_platform::uinput::DeviceCalls> keyboard = nullptr);

// Serves the thumbnails the listed entries name to the pages, read on the reading connection. Before the windows.
void serve_thumbnails(framework::App& app, bl_core::Db& db);

// The portal's last restore token, a JSON text, handed back when the next portal session opens.
inline constexpr std::string_view kPasteTokenKey = "clipboard.paste_token";

// Types the paste chord into the focused window on the road the paste method resolves to, with the stored
// restore token, and stores a new one the portal gave; the error is the text the paste answers with.
support::Outcome<void> paste_into_focused(bl_core::Db& db, bl_clipboard::ClipboardService& service, bool ctrl_v);

// One pass of the housekeeping: a portal session idle for 45 s is closed, then a timed pause that has ended is
// lifted.
void housekeep(bl_core::Db& db, bl_clipboard::ClipboardService& service);
// Whether a pass has anything to look after: an open portal session or a pause with an end.
bool has_housekeeping(bl_clipboard::ClipboardService& service);

// A capture as the watcher saw it, in the form the service stores.
bl_clipboard::Copied to_copied(bl_platform::clipboard::ClipEvent event);
// The watcher's state as the status reports it.
bl_clipboard::WatcherStatus watcher_status(const bl_platform::clipboard::WatcherHandle& handle);

// What `start` leaves running, owned by the parts it is given so that it ends before the service and the database
// go.
// The watcher thread belongs to the desktop layer and lasts as long as the process; closing the way from it into
// the service is what ends its work here.
class ClipboardWork {
public:
    // `pass` is the time between two housekeeping passes while there is something to look after.
    ClipboardWork(bl_core::Db& db, bl_clipboard::ClipboardService& service,
                  std::chrono::milliseconds pass = std::chrono::seconds(10))
        : db_(db), service_(service), pass_(pass) {}
    ClipboardWork(const ClipboardWork&) = delete;
    ClipboardWork& operator=(const ClipboardWork&) = delete;

    // Hands one capture, copied at `copied_at`, to the service on the watcher's thread, unless stopped.
    void capture(bl_platform::clipboard::ClipEvent event, std::chrono::steady_clock::time_point copied_at);
    // Starts "bl-clip-house": a housekeeping pass every `pass` while a portal session is open or a timed pause
    // runs, and no wake-up at all otherwise, until stopped. Says so when the system refuses the thread.
    support::Outcome<void> start_housekeeping();
    // Waits for a capture under way, drops every later one and joins the retention and housekeeping threads.
    // Idempotent.
    void stop();

private:
    bl_core::Db& db_;
    bl_clipboard::ClipboardService& service_;
    std::mutex mutex_;
    std::chrono::milliseconds pass_;
    bool stopped_ = false;  // guarded by mutex_
    // A value wakes the housekeeping to look again; its stop ends the thread.
    support::ServiceSlot<std::monostate> housekeeping_;
};

// The set-up step's call: the watcher, the retention thread and the housekeeping, and the work that stops them.
// Nothing here stops the program: a watcher without a display reports itself unavailable, and a thread that
// cannot start only leaves old entries, an idle portal session or an ended pause in place.
// Copies that wait for the database also wait in files in `held_dir`.
std::shared_ptr<ClipboardWork> start(bl_core::Db& db, bl_clipboard::ClipboardService& service,
                                     std::filesystem::path held_dir);

}  // namespace brimlatch_lib::services::clipboard
