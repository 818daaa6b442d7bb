#pragma once
// The application side of the clipboard history: the fixed limits, the picture folder, the recording pause, the
// auto-paste settings, the program's own-write window and the hourly retention thread. The desktop pieces (the
// watcher, the tray item, the event to the pages) reach it through callbacks the application fills in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bl_clipboard/store.hpp"
#include "bl_platform/auto_paste.hpp"
#include "bl_core/db.hpp"
#include "bl_core/settings.hpp"
#include "support/channel.hpp"
#include "support/outcome.hpp"
#include "support/thread.hpp"

namespace bl_clipboard {

// The settings the service reads at start and writes when they are changed.
namespace setting {
inline constexpr std::string_view paused = "clipboard.paused";
inline constexpr std::string_view paused_until = "clipboard.paused_until";  // Unix ms, or null for no end
inline constexpr std::string_view auto_paste = "clipboard.auto_paste";
inline constexpr std::string_view paste_method = "clipboard.paste_method";
}  // namespace setting

using PasteMethod = bl_platform::paste::PasteMethod;
// "auto", "uinput", "portal".
std::string_view name(PasteMethod method);

// The watcher's condition as the status shows it: backend "x11", state "starting", "running", "retrying" or
// "unavailable", with the detail of the last two.
struct WatcherStatus {
    std::string_view backend;
    std::string_view state;
    std::optional<std::string> detail;
};

struct ClipStatus {
    std::string_view backend;
    std::string_view state;
    std::optional<std::string> detail;
    bool paused = false;
    std::optional<std::int64_t> paused_until;
    bool auto_paste = true;
    // Why the last capture could not be stored (a full disk, a locked database), until a capture is stored again.
    std::optional<std::string> store_error;
    // "text" or "image" while the last copy was over its size limit and not kept, until a capture is stored again.
    std::optional<std::string_view> too_large;
};
support::json::Json to_json(const ClipStatus& status);

// One capture as the watcher hands it over, before the picture is decoded.
struct CopiedImage {
    std::string mime;
    Bytes bytes;
};
// A copy the watcher dropped unread as over its size cap.
struct OversizedCopy {
    bool image = false;
};
using Copied = std::variant<TextCapture, CopiedImage, FilesCapture, OversizedCopy>;

// One change as the pages are told it, so a page showing the history mends its list in place of reading it again:
// an entry stored, copied again or pinned (as it is now), an entry removed, the status alone (a pause, a setting, a
// copy too large or a failing store), or anything else (a clear, a sweep), after which a page reads its list again.
struct EntryChanged {
    ClipEntry entry;
};
struct EntryRemoved {
    std::int64_t id = 0;
};
struct StatusChanged {};
struct HistoryChanged {};
using Change = std::variant<EntryChanged, EntryRemoved, StatusChanged, HistoryChanged>;
// {"change": "entry", "entry": {...}}, {"change": "removed", "id": 7}, {"change": "status"} or {"change": "history"}.
support::json::Json to_json(const Change& change);

// The limits of the history; there is no setting for them.
inline constexpr ClipLimits service_limits{
    .max_age_ms = 2'592'000'000,
    .max_text_bytes = 1'048'576,
    .max_image_bytes = 10'485'760,
    .image_budget_bytes = 209'715'200,
    .repeat_window_ms = 1'500,
    .max_entries = 1'000,
};

class ClipboardService {
public:
    struct Clocks {
        std::function<std::int64_t()> wall;  // Unix milliseconds
        std::function<std::chrono::steady_clock::time_point()> monotonic;
    };
    static Clocks system_clocks();

    // Reads the pause and auto-paste settings; unreadable ones fall back to their defaults, so this never fails.
    // `changed` announces every change of the history or of these settings to the pages. `keyboard` are the
    // system calls of the paste driver's virtual keyboard (none: the real ones).
    ClipboardService(bl_core::Conn& conn, std::filesystem::path blob_dir, std::function<void(const Change&)> changed,
                     Clocks clocks = system_clocks(),
                     std::shared_ptr<const bl_platform::uinput::DeviceCalls> keyboard = nullptr);
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;
    // Stops the retention thread.
    ~ClipboardService();

    const std::filesystem::path& blob_dir() const { return blob_dir_; }
    const ClipLimits& limits() const { return service_limits; }

    bool is_paused() const;
    // Whether recording was paused at `when`, a moment of the monotonic clock not long past: a copy is judged by the
    // state it was made in, however late its content arrives.
    bool was_paused(std::chrono::steady_clock::time_point when) const;
    bool pause_expired() const;
    // Whether recording is paused until an end time, which the housekeeping lifts once it has passed.
    bool pause_has_end() const;
    // The program is about to put `content` on the clipboard: for the next 1.5 s a copy of that very content is
    // taken for the program's own write and not recorded, while a different copy the user makes meanwhile is.
    void expect_own_write(Copied content);
    // Whether `capture`, copied at `copied_at`, is the program's own write.
    bool is_own_echo(const Copied& capture, std::chrono::steady_clock::time_point copied_at) const;
    bool auto_paste() const { return auto_paste_.load(); }
    PasteMethod paste_method() const;
    ClipStatus status() const;
    // The paste driver, whose portal session the service's housekeeping closes when idle.
    bl_platform::paste::AutoPaster& paster() { return paster_; }

    // Each changes the value in memory first; a failed settings write is returned and skips the rest.
    bl_core::Result<void> set_paused(bl_core::Db& db, bool paused, std::optional<std::uint32_t> minutes);
    bl_core::Result<void> set_auto_paste(bl_core::Db& db, bool enabled);
    bl_core::Result<void> set_paste_method(bl_core::Db& db, PasteMethod method);

    // The watcher's state, read by `status`; set once the watcher is started.
    void set_watcher(std::function<WatcherStatus()> watcher);
    // Wakes the housekeeping, which sleeps while there is nothing to look after: called when a timed pause is set
    // and after a paste, which may have opened a portal session.
    void set_housekeeping(std::function<void()> wake);
    void wake_housekeeping();
    // The tray's recording check item; the tray hands a new one each time it builds its menu.
    void set_tray_item(std::function<void(bool checked)> set_checked);

    // The capture handler the watcher calls for every clipboard change, on the watcher's thread. `copied_at` is when
    // the copy was made (the owner change), which decides whether it is recorded and the time it is dated by; its
    // content comes later.
    void handle_capture(bl_core::Db& db, Copied copied, std::chrono::steady_clock::time_point copied_at);

    // Starts "bl-clip-prune": one sweep now, then one an hour, until stopped or the service is dropped. Captures
    // that found the database held by another process are stored by it once the file is free, in the order copied.
    // Each also waits as a file of its own in `held_dir` (0600, in a folder for this user alone) until it is
    // stored, so that a quit, or the end of the process, while the database is held loses none: those a run before
    // left there are stored first, and one that run had stored already is not stored again. Says so when the
    // system refuses the thread.
    support::Outcome<void> start_retention(bl_core::Db& db, std::filesystem::path held_dir);
    // Ends the wait for the next sweep and joins the thread; a sweep under way is finished first. Idempotent.
    void stop_retention();

private:
    void emit_changed(const Change& change) const;
    void sweep(bl_core::Db& db);
    // Keeps the outcome of a store for the status; the pages are told when it changes.
    void note_store(std::optional<std::string> error);
    // Stores the capture as copied at `at`, and reports the outcome; false when the file was held and the capture
    // is to be kept for later. One of an earlier run that the history holds already is not stored again.
    bool store(bl_core::Db& db, const Capture& capture, std::int64_t at, bool earlier_run = false);
    // Keeps a capture that could not be stored while the file was held, within a bound, in memory and in a file of
    // its own, and wakes the retention.
    void hold(Capture capture, std::int64_t at);
    // Takes back the captures an earlier run left in the folder, oldest first.
    void take_back_held();
    // Stores the held captures, oldest first; true when some are still held.
    bool store_held(bl_core::Db& db);
    // Keeps for the status that the last copy was not kept for its size, and tells the pages.
    void note_too_large(bool image);

    std::filesystem::path blob_dir_;
    PictureWrites picture_writes_;
    std::function<void(const Change&)> changed_;
    Clocks clocks_;
    bl_platform::paste::AutoPaster paster_;
    // Recording's state from `since` on: paused or not, and the end of a timed pause in Unix ms.
    struct PauseState {
        std::chrono::steady_clock::time_point since;
        bool paused = false;
        std::optional<std::int64_t> until;
    };
    // The state in force at `when`; `now_wall` is the wall clock at `now`.
    bool paused_then(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now,
                     std::int64_t now_wall) const;
    mutable std::mutex pause_mutex_;
    // The states of the last minutes, oldest first, the current one last; never empty. Guarded by pause_mutex_.
    std::deque<PauseState> pauses_;
    mutable std::mutex watcher_mutex_;
    std::function<WatcherStatus()> watcher_;
    std::mutex tray_mutex_;
    std::function<void(bool)> tray_item_;
    std::mutex housekeeping_mutex_;
    std::function<void()> housekeeping_;
    std::atomic<bool> auto_paste_{true};
    mutable std::mutex paste_method_mutex_;
    PasteMethod paste_method_ = PasteMethod::Auto;
    mutable std::mutex store_error_mutex_;
    std::optional<std::string> store_error_;
    std::optional<std::string_view> too_large_;  // guarded by store_error_mutex_
    mutable std::mutex echo_mutex_;
    std::optional<std::chrono::steady_clock::time_point> echo_until_;  // guarded by echo_mutex_
    Copied echo_;                                                      // guarded by echo_mutex_
    struct Held {
        Capture capture;
        std::int64_t at;
        std::size_t bytes;
        std::filesystem::path file;  // where it waits too; empty when it could not be written
        bool earlier_run = false;
    };
    std::mutex held_mutex_;
    std::deque<Held> held_;             // guarded by held_mutex_
    std::size_t held_bytes_ = 0;        // guarded by held_mutex_
    std::filesystem::path held_dir_;    // guarded by held_mutex_
    std::uint64_t held_serial_ = 0;     // guarded by held_mutex_
    // A capture may wake it while it starts or stops: the slot drops that wake.
    support::ServiceSlot<std::monostate> retention_;
};

}  // namespace bl_clipboard

template <>
struct support::json::Codec<bl_clipboard::PasteMethod> {
    static support::Outcome<bl_clipboard::PasteMethod> decode(const support::json::Json& j);
    static support::json::Json encode(bl_clipboard::PasteMethod m) { return std::string(bl_clipboard::name(m)); }
};
