#pragma once
// The clipboard history: one row per distinct copied content, newest first, with pictures as files in a folder
// the caller names. Every operation runs on a connection the caller has borrowed and keeps no state of its own.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bl_clipboard/error.hpp"
#include "bl_core/db.hpp"
#include "support/blake3.hpp"
#include "support/json.hpp"

namespace bl_clipboard {

using Bytes = std::vector<std::uint8_t>;

struct ClipLimits {
    std::int64_t max_age_ms = 0;
    std::size_t max_text_bytes = 0;
    std::size_t max_image_bytes = 0;
    std::size_t image_budget_bytes = 0;
    std::int64_t repeat_window_ms = 0;
    std::uint32_t max_entries = 0;
};

enum class SkipReason { Empty, TooLarge, Repeat, BadImage };
// The variant's name as logs show it: "Empty", "TooLarge", ...
std::string_view name(SkipReason reason);

struct PreparedImage {
    support::Blake3Digest hash{};
    std::string mime;
    Bytes bytes;
    Bytes thumb;  // PNG inside 320 x 320
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string_view ext;  // "jpg" or "png"
};

// Decodes and thumbnails without touching the database, so callers run it before borrowing the connection.
std::expected<PreparedImage, SkipReason> prepare_image(std::string mime, Bytes bytes, const ClipLimits& limits);

struct TextCapture {
    std::string text;  // untrimmed
};
struct FilesCapture {
    std::vector<std::string> paths;  // in order
};
using Capture = std::variant<TextCapture, PreparedImage, FilesCapture>;

struct ClipEntry {
    std::int64_t id = 0;
    std::string kind;
    std::string preview;
    std::int64_t chars = 0;
    bool pinned = false;
    std::optional<std::string> source_app;
    std::int64_t first_copied_at = 0;
    // Orders the entries: later than every other entry's when copied, so a clock set back reorders nothing.
    std::int64_t last_copied_at = 0;
    std::int64_t copied_at = 0;  // the clock's time of the last copy, as shown
    std::int64_t copy_count = 0;
    std::int64_t byte_size = 0;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> thumb;  // "/clip-thumb/<id>/<tag>", where the pages read its PNG

    bool operator==(const ClipEntry&) const = default;
};
// The record as the pages read it, keys in field order, then "order": `last_copied_at`, by which a page that is told
// of one entry changed puts it in its place among those it shows.
support::json::Json to_json(const ClipEntry& entry);

// The first segment of a thumbnail's address. The tag after the id comes from the picture's content, so an id that
// a later entry takes again never names the earlier thumbnail a page still keeps.
inline constexpr std::string_view thumb_route = "clip-thumb";
// The PNG thumbnail that the part of an address after "/clip-thumb/" names ("<id>/<tag>"); nothing for a part of
// any other form, or for an entry that is gone or holds another picture now.
Result<std::optional<Bytes>> thumbnail(bl_core::Conn& conn, std::string_view address);

struct Stored {
    ClipEntry entry;
};
struct Bumped {
    ClipEntry entry;
};
using Ingested = std::variant<Stored, Bumped, SkipReason>;

struct TextPayload {
    std::string text;
};
struct ImagePayload {
    std::filesystem::path path;
    std::string mime;
};
struct FilesPayload {
    std::vector<std::string> paths;
};
using ClipPayload = std::variant<TextPayload, ImagePayload, FilesPayload>;

// A picture's file is written before the connection is borrowed, so a write of up to 10 MiB and its flushes never
// hold up the other users of the database. Until its row is stored that file has none, so the orphan sweep must
// not take it: a capture holds `writing()` from before the write until its row is in, and the sweep removes
// orphans only when it gets `sweeping()`, leaving them to its next round otherwise.
class PictureWrites {
public:
    [[nodiscard]] std::shared_lock<std::shared_mutex> writing() { return std::shared_lock(mutex_); }
    // Not held (owns_lock() is false) while a picture is on its way.
    [[nodiscard]] std::unique_lock<std::shared_mutex> sweeping() { return std::unique_lock(mutex_, std::try_to_lock); }

private:
    std::shared_mutex mutex_;
};

// Writes the picture's file under its content's name, whole or not at all; one already there is left as it is.
Result<void> write_picture_file(const std::filesystem::path& blob_dir, const PreparedImage& image);

// A picture's file is written here too when it is not there yet, for a caller that did not write it first or
// whose file went with a deleted entry of the same picture meanwhile.
Result<Ingested> ingest_capture(bl_core::Conn& conn, const std::filesystem::path& blob_dir, const Capture& capture,
                                std::optional<std::string_view> source_app, std::int64_t now, const ClipLimits& limits);

// Whether the history holds `capture` as copied at `at` or later: one that was kept outside the database and
// stored before the program ended, with nothing to say so yet, is not stored a second time.
Result<bool> holds_since(bl_core::Conn& conn, const Capture& capture, std::int64_t at, const ClipLimits& limits);

// Pinned first, each group newest first; `kind` filters on the stored kind text.
Result<std::vector<ClipEntry>> list(bl_core::Conn& conn, std::optional<std::string_view> kind, std::uint32_t limit);
Result<ClipEntry> get(bl_core::Conn& conn, std::int64_t id);
// Queries of one or two characters scan the 500 most recent entries; longer ones use the trigram index.
Result<std::vector<ClipEntry>> search(bl_core::Conn& conn, std::string_view query, std::optional<std::string_view> kind,
                                      std::uint32_t limit);
Result<ClipPayload> payload(bl_core::Conn& conn, const std::filesystem::path& blob_dir, std::int64_t id);
// Puts the entry on top of its group: its time becomes `now`, or a millisecond after the newest other entry's when
// `now` is not later (copied in the same millisecond, or a clock that went back).
Result<void> touch(bl_core::Conn& conn, std::int64_t id, std::int64_t now);
Result<ClipEntry> set_pinned(bl_core::Conn& conn, std::int64_t id, bool pinned);
// Deleting an id that does not exist succeeds.
Result<void> delete_entry(bl_core::Conn& conn, const std::filesystem::path& blob_dir, std::int64_t id);
Result<std::uint64_t> clear(bl_core::Conn& conn, const std::filesystem::path& blob_dir, bool keep_pinned);
// The retention sweep: age, count, picture budget, then orphan files unless a picture is on its way. Pinned
// entries are never touched.
Result<std::uint64_t> prune(bl_core::Conn& conn, const std::filesystem::path& blob_dir, const ClipLimits& limits,
                            std::int64_t now, PictureWrites& writes);
Result<void> remove_orphans(bl_core::Conn& conn, const std::filesystem::path& blob_dir);

// Adds to this connection the SQL function clip_digest(kind, content, content_hash): for a "text" or "files" row
// the digest this store gives that content now, for any other kind the stored hash. Earlier versions hashed texts
// in another form; rows copied in through it meet the same content captured again.
Result<void> register_digest_function(bl_core::Conn& conn);

}  // namespace bl_clipboard
