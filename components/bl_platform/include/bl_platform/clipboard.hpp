#pragma once
// The clipboard watcher's entry point and shared state, and the parsers for the file lists that file managers
// put on the clipboard.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bl_platform::clipboard {

// One capture of the CLIPBOARD selection.
struct Text {
    std::string text;  // UTF-8, invalid sequences replaced by U+FFFD, untrimmed
};
struct Image {
    std::string mime;                 // "image/png" or "image/jpeg": the target that was fetched
    std::vector<std::uint8_t> bytes;  // the encoded image exactly as the owner served it
};
struct Files {
    std::vector<std::filesystem::path> paths;
};
// A copy over the size cap, dropped unread: only its kind is known.
struct TooLarge {
    bool image = false;
};
using ClipEvent = std::variant<Text, Image, Files, TooLarge>;

// Called on the watcher thread, one event at a time, with the moment the copy was made: the owner change, by the X
// server's time stamp of it, which is earlier than its content arrived.
using Callback = std::function<void(ClipEvent, std::chrono::steady_clock::time_point copied_at)>;

struct Starting {};
struct Running {};
struct Retrying {
    std::string detail;  // the text of the error that ended the last watch cycle
};
struct Unavailable {
    std::string detail;
};
using WatcherState = std::variant<Starting, Running, Retrying, Unavailable>;

// The watcher thread writes the state, the service reads it from any thread.
class StateCell {
public:
    WatcherState get() const;
    void set(WatcherState state);

private:
    mutable std::mutex mutex_;
    WatcherState state_ = Starting{};
};
using SharedState = std::shared_ptr<StateCell>;

void set_state(const SharedState& cell, WatcherState state);

class WatcherHandle {
public:
    WatcherHandle(std::string_view backend, SharedState cell) : backend_(backend), cell_(std::move(cell)) {}
    std::string_view backend() const { return backend_; }
    WatcherState state() const { return cell_->get(); }

private:
    std::string_view backend_;
    SharedState cell_;
};

// Starts watching the CLIPBOARD selection on a thread of its own that lives as long as the process.
WatcherHandle spawn_watcher(Callback callback);

// The text of "x-special/gnome-copied-files" or "text/uri-list" as paths; nothing when it holds no file URI or
// any line is not one.
std::optional<std::vector<std::filesystem::path>> parse_file_list(std::string_view text);
// One "file://" URI (host empty or localhost) as a path.
std::optional<std::filesystem::path> file_uri_to_path(std::string_view line);

}  // namespace bl_platform::clipboard
