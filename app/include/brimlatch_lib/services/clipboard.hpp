#pragma once
// The clipboard history at work in the program: the watcher's captures fed into the service, the retention
// thread, and their end at exit. The service itself, with its pause and settings, lives in the state.
#include <filesystem>
#include <memory>
#include <mutex>

#include "bl_clipboard/service.hpp"
#include "bl_platform/clipboard.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "framework/app.hpp"

namespace brimlatch_lib::services::clipboard {

// The service as start-up builds it, reading its settings on the connection start-up holds; every change it
// announces reaches all windows as "clipboard://changed".
std::unique_ptr<bl_clipboard::ClipboardService> make_service(framework::App& app, bl_core::Conn& conn,
                                                             const std::filesystem::path& data_dir);

// A capture as the watcher saw it, in the form the service stores.
bl_clipboard::Copied to_copied(bl_platform::clipboard::ClipEvent event);
// The watcher's state as the status reports it.
bl_clipboard::WatcherStatus watcher_status(const bl_platform::clipboard::WatcherHandle& handle);

// What `start` leaves running, managed by the application so that the exit step can end it before the state goes.
// The watcher thread belongs to the desktop layer and lasts as long as the process; closing the way from it into
// the service is what ends its work here.
class ClipboardWork {
public:
    explicit ClipboardWork(state::AppState& state) : state_(&state) {}
    ClipboardWork(const ClipboardWork&) = delete;
    ClipboardWork& operator=(const ClipboardWork&) = delete;

    // Hands one capture to the service on the watcher's thread, unless stopped.
    void capture(bl_platform::clipboard::ClipEvent event);
    // Waits for a capture under way, drops every later one and joins the retention thread. Idempotent.
    void stop();

private:
    std::mutex mutex_;
    state::AppState* state_;  // guarded by mutex_; null once stopped
};

// The set-up step's call once the state is managed: the watcher, then the retention thread. Nothing here stops
// the program: a watcher without a display reports itself unavailable, and a retention thread that cannot start
// only leaves old entries in place.
void start(framework::App& app);

}  // namespace brimlatch_lib::services::clipboard
