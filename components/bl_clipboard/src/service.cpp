/*
 * Takes in what was copied, stores it in the history and keeps the state around that: pauses,
 * paste settings and the last store error. A copy enters through handle_capture, is judged by the
 * pause and our own writes as of the moment it was made, and goes to store. When the database is
 * busy it joins a queue, backed by files if a folder is set, which the retention thread empties.
 * That thread also prunes the history every hour and must end before the service does. Listeners
 * hear of changes through emit_changed, called with no mutex of the service held.
 */
#include "bl_clipboard/service.hpp"

#include <algorithm>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include <sqlite3.h>

#include "bl_core/clock.hpp"
#include "support/codec.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace bl_clipboard {

namespace {

constexpr std::string_view log_target = "brimlatch_lib::clipboard";
// A copy made within this time of our own write, with the same content, is taken for its echo.
constexpr auto own_write_window = std::chrono::milliseconds(1500);
constexpr auto retention_interval = std::chrono::hours(1);
// While another process holds the database, captures wait in memory for it to let go: a few dozen copies or
// 64 MiB at most (pictures are the large ones); a capture beyond that is dropped, as a failed store always was.
constexpr std::size_t held_count = 64;
constexpr std::size_t held_size = 64u << 20;
// How soon a held capture is tried again.
constexpr auto held_retry = std::chrono::milliseconds(250);
// How far back recording's state is kept, beyond the longest a copy's content takes to arrive, and how many of
// its changes at most.
constexpr auto pause_memory = std::chrono::minutes(10);
constexpr std::size_t pause_changes = 64;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Nothing comes back both for a value that is no string and for a string that is not base64, so
// callers need a single check.
std::optional<std::string> text_of(const support::json::Json& j) {
    auto encoded = support::json::read_string(j);
    if (!encoded) return std::nullopt;
    auto bytes = support::codec::unbase64(*encoded);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// A held capture as its file keeps it: its time, and every text and byte string of it in base64, as a copy may
// hold any bytes.
std::string held_file_text(const Capture& capture, std::int64_t at) {
    using support::json::Json;
    using support::codec::base64;
    Json j{{"at", at}};
    // The member's name tells the kind of capture: read_held_file looks for "text", then "files",
    // then "image", so the names must agree in both functions.
    if (const auto* text = std::get_if<TextCapture>(&capture)) {
        j["text"] = base64(bytes_of(text->text));
    } else if (const auto* files = std::get_if<FilesCapture>(&capture)) {
        Json paths = Json::array();
        for (const auto& path : files->paths) paths.push_back(base64(bytes_of(path)));
        j["files"] = std::move(paths);
    } else {
        const auto& image = std::get<PreparedImage>(capture);
        j["image"] = Json{{"hash", support::codec::hex(image.hash)},
                          {"mime", image.mime},
                          {"ext", image.ext},
                          {"width", image.width},
                          {"height", image.height},
                          {"bytes", base64(image.bytes)},
                          {"thumb", base64(image.thumb)}};
    }
    return support::json::dump(j);
}

// The reverse of held_file_text. One missing or malformed member refuses the whole file, so a
// half-read copy never reaches the history.
std::optional<std::pair<Capture, std::int64_t>> read_held_file(std::string_view text) {
    namespace json = support::json;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // A missing member reads as null, which no reader below takes.
    static const json::Json none;
    auto member = [](const json::Json& of, const char* key) -> const json::Json& {
        return of.contains(key) ? of[key] : none;
    };
    const json::Json& j = *parsed;
    auto at = json::read_i64(member(j, "at"));
    if (!at) return std::nullopt;
    if (j.contains("text")) {
        auto copied = text_of(j["text"]);
        if (!copied) return std::nullopt;
        return std::pair{Capture(TextCapture{std::move(*copied)}), *at};
    }
    if (j.contains("files")) {
        FilesCapture files;
        // A "files" that is no array is swapped for a list holding one null, which text_of
        // refuses, so it ends in the same failure as a bad path.
        for (const auto& path : member(j, "files").is_array() ? j["files"] : json::Json::array({nullptr})) {
            auto copied = text_of(path);
            if (!copied) return std::nullopt;
            files.paths.push_back(std::move(*copied));
        }
        return std::pair{Capture(std::move(files)), *at};
    }
    const json::Json& i = member(j, "image");
    if (!i.is_object()) return std::nullopt;
    auto hash = json::read_string(member(i, "hash"));
    auto digest = hash ? support::codec::unhex(*hash) : std::nullopt;
    auto mime = json::read_string(member(i, "mime"));
    auto ext = json::read_string(member(i, "ext"));
    auto width = json::read_u32(member(i, "width"));
    auto height = json::read_u32(member(i, "height"));
    auto bytes = text_of(member(i, "bytes"));
    auto thumb = text_of(member(i, "thumb"));
    PreparedImage image;
    // The digest's length is checked before the copy below, which would otherwise run past the end
    // of image.hash. The extension must be one of the two that prepare_image gives.
    if (!digest || digest->size() != image.hash.size() || !mime || !ext || (*ext != "jpg" && *ext != "png") ||
        !width || !height || !bytes || !thumb)
        return std::nullopt;
    std::ranges::copy(*digest, image.hash.begin());
    image.mime = std::move(*mime);
    // Set from a literal, as in prepare_image, and not from the local string, which is gone after
    // the return.
    image.ext = *ext == "jpg" ? "jpg" : "png";
    image.width = *width;
    image.height = *height;
    image.bytes.assign(bytes->begin(), bytes->end());
    image.thumb.assign(thumb->begin(), thumb->end());
    return std::pair{Capture(std::move(image)), *at};
}

// The size counted against held_size: the contents alone, without mime type or container overhead.
// The paths "/a" and "/bc" count 5 bytes; a picture counts its thumbnail too.
std::size_t held_bytes(const Capture& capture) {
    return std::visit(
        [](const auto& c) -> std::size_t {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, TextCapture>) return c.text.size();
            else if constexpr (std::is_same_v<C, PreparedImage>) return c.bytes.size() + c.thumb.size();
            else {
                std::size_t n = 0;
                for (const auto& p : c.paths) n += p.size();
                return n;
            }
        },
        capture);
}

// The wall clock's reading at `when`, a moment not after `now`, when it read `now_wall` at `now`.
std::int64_t wall_then(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now,
                       std::int64_t now_wall) {
    const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - when).count();
    // With now_wall at 10000 and a copy made 1500 ms ago the result is 8500. A `when` later than
    // `now` counts as now, so no copy is dated in the future.
    return now_wall - std::max<std::int64_t>(ago, 0);
}

}  // namespace

// These words are also what the decoder at the end of this file matches, so a setting stored under
// a word changed here would no longer read.
std::string_view name(PasteMethod method) {
    switch (method) {
        case PasteMethod::Auto: return "auto";
        case PasteMethod::Uinput: return "uinput";
        case PasteMethod::Portal: return "portal";
    }
    return {};
}

// Values that are not there are written as null and not left out, so the object has the same
// members every time.
support::json::Json to_json(const ClipStatus& s) {
    using support::json::Json;
    return Json{{"backend", s.backend},
                {"state", s.state},
                {"detail", s.detail ? Json(*s.detail) : Json(nullptr)},
                {"paused", s.paused},
                {"pausedUntil", s.paused_until ? Json(*s.paused_until) : Json(nullptr)},
                {"autoPaste", s.auto_paste},
                {"storeError", s.store_error ? Json(*s.store_error) : Json(nullptr)},
                {"tooLarge", s.too_large ? Json(*s.too_large) : Json(nullptr)}};
}

// The wall clock gives the times that are stored and the end of a pause; the steady one gives
// order and spans, as it does not jump when the system time is set.
ClipboardService::Clocks ClipboardService::system_clocks() {
    return {bl_core::now_ms, [] { return std::chrono::steady_clock::now(); }};
}

// Only a changed entry travels with its data and a removed one with its id. The other two just
// name what changed, and the receiver has to read it anew.
support::json::Json to_json(const Change& change) {
    using support::json::Json;
    if (const auto* changed = std::get_if<EntryChanged>(&change))
        return Json{{"change", "entry"}, {"entry", to_json(changed->entry)}};
    if (const auto* removed = std::get_if<EntryRemoved>(&change))
        return Json{{"change", "removed"}, {"id", removed->id}};
    return Json{{"change", std::holds_alternative<StatusChanged>(change) ? "status" : "history"}};
}

// The connection is used only during construction and is not kept. paster_ is built from clocks_,
// so clocks_ has to be declared before it in the class, as members are made in that order.
ClipboardService::ClipboardService(bl_core::Conn& conn, std::filesystem::path blob_dir,
                                   std::function<void(const Change&)> changed, Clocks clocks,
                                   std::shared_ptr<const bl_platform::uinput::DeviceCalls> keyboard)
    : blob_dir_(std::move(blob_dir)),
      changed_(std::move(changed)),
      clocks_(std::move(clocks)),
      paster_(clocks_.monotonic, std::move(keyboard)) {
    using bl_core::settings::get_or;
    // Whatever was copied before the start was under the stored state too. A pause without an end stores null,
    // which reads as no number: no end time, as when nothing reads.
    auto until = bl_core::settings::get<std::int64_t>(conn, setting::paused_until);
    // The earliest possible time makes this state answer for any moment. set_paused never removes
    // the last state, so front() and back() have one to return.
    pauses_.push_back({std::chrono::steady_clock::time_point::min(), get_or(conn, setting::paused, false),
                       until ? std::optional<std::int64_t>(*until) : std::nullopt});
    auto_paste_ = get_or(conn, setting::auto_paste, true);
    paste_method_ = get_or(conn, setting::paste_method, PasteMethod::Auto);
}

// The thread works on this object, so it has to end before the members are destroyed.
ClipboardService::~ClipboardService() { stop_retention(); }

void ClipboardService::stop_retention() { retention_.stop(); }

// Finds the newest state that began at or before `when`. With a pause begun at 10 s and ended at
// 20 s, a copy made at 15 s counts as paused even if its content arrives at 21 s.
bool ClipboardService::paused_then(std::chrono::steady_clock::time_point when,
                                   std::chrono::steady_clock::time_point now, std::int64_t now_wall) const {
    std::lock_guard lock(pause_mutex_);
    auto state = std::find_if(pauses_.rbegin(), pauses_.rend(), [&](const PauseState& p) { return p.since <= when; });
    // A moment before the oldest kept state is judged by that oldest one.
    const PauseState& then = state == pauses_.rend() ? pauses_.front() : *state;
    if (!then.paused) return false;
    // The end is a wall-clock time, so the copy's moment is converted first. With an end at 50000
    // and the clock at 50400, a copy made 600 ms ago (49800) was still paused, one made 300 ms ago
    // (50100) was not.
    return !then.until || wall_then(when, now, now_wall) < *then.until;
}

bool ClipboardService::is_paused() const {
    const auto now = clocks_.monotonic();
    return paused_then(now, now, clocks_.wall());
}

bool ClipboardService::was_paused(std::chrono::steady_clock::time_point when) const {
    return paused_then(when, clocks_.monotonic(), clocks_.wall());
}

// True once the current pause has run out, until set_paused adds a new state. is_paused reads
// false in that time already, so recording resumes without waiting for anyone to act on this.
bool ClipboardService::pause_expired() const {
    std::lock_guard lock(pause_mutex_);
    const auto& now = pauses_.back();
    return now.paused && now.until && clocks_.wall() >= *now.until;
}

// Stays true after the end has passed, as the last state is still the pause.
bool ClipboardService::pause_has_end() const {
    std::lock_guard lock(pause_mutex_);
    return pauses_.back().paused && pauses_.back().until.has_value();
}

void ClipboardService::set_housekeeping(std::function<void()> wake) {
    std::lock_guard lock(housekeeping_mutex_);
    housekeeping_ = std::move(wake);
}

void ClipboardService::wake_housekeeping() {
    std::lock_guard lock(housekeeping_mutex_);
    // Called with the lock held, so once set_housekeeping returns no other thread is still inside
    // the old callback.
    if (housekeeping_) housekeeping_();
}

// To be called before the clipboard is written, or the echo could arrive while nothing is expected
// and be stored as a new copy. Only the latest write is remembered.
void ClipboardService::expect_own_write(Copied content) {
    std::lock_guard lock(echo_mutex_);
    echo_until_ = clocks_.monotonic() + own_write_window;
    echo_ = std::move(content);
}

// A match does not use up the expectation, so several echoes of one write are all dropped until
// the window closes.
bool ClipboardService::is_own_echo(const Copied& capture, std::chrono::steady_clock::time_point copied_at) const {
    std::lock_guard lock(echo_mutex_);
    // An oversized copy carries no content to compare.
    if (std::holds_alternative<OversizedCopy>(capture)) return false;
    // Equal indexes mean both hold the same alternative, so the std::get calls on echo_ below
    // cannot throw.
    if (!echo_until_ || copied_at >= *echo_until_ || capture.index() != echo_.index()) return false;
    if (const auto* text = std::get_if<TextCapture>(&capture)) return text->text == std::get<TextCapture>(echo_).text;
    if (const auto* files = std::get_if<FilesCapture>(&capture))
        return files->paths == std::get<FilesCapture>(echo_).paths;
    const auto& image = std::get<CopiedImage>(capture);
    const auto& ours = std::get<CopiedImage>(echo_);
    return image.mime == ours.mime && image.bytes == ours.bytes;
}

PasteMethod ClipboardService::paste_method() const {
    std::lock_guard lock(paste_method_mutex_);
    return paste_method_;
}

ClipStatus ClipboardService::status() const {
    // "none" and "starting" stand until a watcher is set.
    ClipStatus s{"none", "starting", std::nullopt, false, std::nullopt, auto_paste_, std::nullopt, std::nullopt};
    {
        std::lock_guard lock(store_error_mutex_);
        s.store_error = store_error_;
        s.too_large = too_large_;
    }
    {
        // Each mutex has its own block, so no two are held together and their order cannot matter.
        std::lock_guard lock(watcher_mutex_);
        if (watcher_) {
            auto w = watcher_();
            s.backend = w.backend;
            s.state = w.state;
            s.detail = std::move(w.detail);
        }
    }
    s.paused = is_paused();
    // The end is told only while the pause holds; a pause that ran out shows neither flag nor
    // time.
    if (s.paused) {
        std::lock_guard lock(pause_mutex_);
        s.paused_until = pauses_.back().until;
    }
    return s;
}

bl_core::Result<void> ClipboardService::set_paused(bl_core::Db& db, bool paused, std::optional<std::uint32_t> minutes) {
    std::optional<std::int64_t> until;
    // Widened before the multiplication: 30 minutes give 1800000 ms, but in 32 bits anything above
    // 71582 minutes would wrap. Minutes without a pause are ignored.
    if (paused && minutes) until = clocks_.wall() + static_cast<std::int64_t>(*minutes) * 60'000;
    {
        const auto now = clocks_.monotonic();
        std::lock_guard lock(pause_mutex_);
        // The oldest state goes only when the one after it is itself past pause_memory. With
        // changes at minutes 0, 5 and 20 and now at 20, the first is dropped and the one of minute
        // 5 stays, as it covers copies made between 10 and 20.
        pauses_.push_back({now, paused, until});
        // The state before the oldest kept change still answers for copies made before it.
        while (pauses_.size() > pause_changes || (pauses_.size() > 1 && pauses_[1].since < now - pause_memory))
            pauses_.pop_front();
    }
    // The pause holds from here even when the write below fails, so its end is looked after either way.
    if (until) wake_housekeeping();
    {
        // The block gives the connection back before the tray and the listeners are called.
        auto conn = db.conn();
        if (!conn) return std::unexpected(conn.error());
        if (auto r = bl_core::settings::set<bool>(*conn, setting::paused, paused); !r) return r;
        if (auto r = bl_core::settings::set<std::optional<std::int64_t>>(*conn, setting::paused_until, until); !r)
            return r;
    }
    {
        std::lock_guard lock(tray_mutex_);
        // The tray's tick means recording, the opposite of paused.
        if (tray_item_) tray_item_(!paused);
    }
    emit_changed(StatusChanged{});
    support::log::info(log_target, "clipboard history",
                       {{"paused", paused}, {"until", until ? std::to_string(*until) : std::string("none")}});
    return {};
}

bl_core::Result<void> ClipboardService::set_auto_paste(bl_core::Db& db, bool enabled) {
    // In force at once; when the write below fails the caller gets the error and the new value
    // lasts for this run.
    auto_paste_ = enabled;
    {
        auto conn = db.conn();
        if (!conn) return std::unexpected(conn.error());
        if (auto r = bl_core::settings::set<bool>(*conn, setting::auto_paste, enabled); !r) return r;
    }
    emit_changed(StatusChanged{});
    return {};
}

// Sends no change, unlike set_auto_paste, since the status the pages receive does not hold the
// paste method.
bl_core::Result<void> ClipboardService::set_paste_method(bl_core::Db& db, PasteMethod method) {
    {
        std::lock_guard lock(paste_method_mutex_);
        paste_method_ = method;
    }
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    return bl_core::settings::set<PasteMethod>(*conn, setting::paste_method, method);
}

void ClipboardService::set_watcher(std::function<WatcherStatus()> watcher) {
    std::lock_guard lock(watcher_mutex_);
    watcher_ = std::move(watcher);
}

void ClipboardService::set_tray_item(std::function<void(bool checked)> set_checked) {
    std::lock_guard lock(tray_mutex_);
    tray_item_ = std::move(set_checked);
}

void ClipboardService::handle_capture(bl_core::Db& db, Copied copied, std::chrono::steady_clock::time_point copied_at) {
    // Judged by the state at the copy: Resume pressed while its content was on its way lets no copy of the pause in.
    const auto now = clocks_.monotonic();
    // Both clocks are read once, here, so the pause check and the stored time rest on the same
    // pair.
    const std::int64_t now_wall = clocks_.wall();
    if (paused_then(copied_at, now, now_wall) || is_own_echo(copied, copied_at)) return;
    // Comes after the pause and echo checks, so a copy too large to keep is not reported during a
    // pause.
    if (auto* oversized = std::get_if<OversizedCopy>(&copied)) {
        note_too_large(oversized->image);
        return;
    }
    Capture capture;
    if (auto* image = std::get_if<CopiedImage>(&copied)) {
        auto prepared = prepare_image(std::move(image->mime), std::move(image->bytes), service_limits);
        if (!prepared) {
            support::log::debug(log_target, "image skipped", {{"reason", name(prepared.error())}});
            // Only the size is worth telling the user; an empty or unreadable picture is just
            // logged.
            if (prepared.error() == SkipReason::TooLarge) note_too_large(true);
            return;
        }
        capture = std::move(*prepared);
    } else if (auto* text = std::get_if<TextCapture>(&copied)) {
        capture = std::move(*text);
    } else {
        capture = std::move(std::get<FilesCapture>(copied));
    }
    const std::int64_t at = wall_then(copied_at, now, now_wall);
    // Behind captures that wait already, so the history keeps the order of copying.
    bool waiting = false;
    {
        std::lock_guard lock(held_mutex_);
        waiting = !held_.empty();
    }
    // While others wait the store is not even tried. It takes the capture by const reference, so
    // after a busy database the capture is still whole and can be moved into the queue.
    if (waiting || !store(db, capture, at)) hold(std::move(capture), at);
}

// False means just one thing: the database was busy and the capture should be tried again. True
// means it is finished with, be it stored, skipped or failed in another way, so a bad capture
// cannot block the queue.
bool ClipboardService::store(bl_core::Db& db, const Capture& capture, std::int64_t at, bool earlier_run) {
    // The lambda's end releases the connection and the picture lock before anything is logged or
    // announced.
    Result<Ingested> result = [&]() -> Result<Ingested> {
        // The picture's file first, so the connection is not held through its write and flushes.
        std::shared_lock<std::shared_mutex> writing;
        if (auto* image = std::get_if<PreparedImage>(&capture)) {
            // Held until the row is in, so the orphan clean-up in prune cannot take the new file
            // for one that no row names.
            writing = picture_writes_.writing();
            if (auto written = write_picture_file(blob_dir_, *image); !written) return std::unexpected(written.error());
        }
        auto conn = db.conn();
        if (!conn) return std::unexpected(Error::db(conn.error()));
        // The run before may have stored it and ended before its file went.
        if (earlier_run) {
            // Repeat counts as finished, so store_held then removes the left-over file and the
            // copy is not counted twice.
            auto had = holds_since(*conn, capture, at, service_limits);
            if (!had) return std::unexpected(had.error());
            if (*had) return SkipReason::Repeat;
        }
        return ingest_capture(*conn, blob_dir_, capture, std::nullopt, at, service_limits);
    }();
    // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT, 517,
    // gives 5, which is SQLITE_BUSY.
    if (!result && result.error().kind == Error::Kind::Db && (result.error().code & 0xff) == SQLITE_BUSY) {
        note_store(result.error().message());
        return false;
    }
    if (!result) {
        support::log::error(log_target, "failed to store clipboard entry", {{"error", result.error().message()}});
        note_store(result.error().message());
    } else if (auto* skip = std::get_if<SkipReason>(&*result)) {
        support::log::debug(log_target, "clipboard event skipped", {{"reason", name(*skip)}});
        // Only text is refused for its size here; a picture's size was judged above.
        if (*skip == SkipReason::TooLarge) note_too_large(false);
    } else {
        note_store(std::nullopt);
        auto* stored = std::get_if<Stored>(&*result);
        // A new row and an older one copied again are announced alike, each with its entry as it
        // now stands.
        emit_changed(EntryChanged{stored ? std::move(stored->entry) : std::move(std::get<Bumped>(*result).entry)});
    }
    return true;
}

void ClipboardService::hold(Capture capture, std::int64_t at) {
    const std::size_t bytes = held_bytes(capture);
    {
        std::lock_guard lock(held_mutex_);
        // When full, the newcomer is refused and those already waiting keep their places.
        if (held_.size() >= held_count || held_bytes_ + bytes > held_size) {
            support::log::error(log_target, "failed to store clipboard entry",
                                {{"error", "the database is held by another program and too many copies wait for it"}});
            return;
        }
        // Written while the lock is held, so the retention never stores it before its file is there to remove.
        std::filesystem::path file;
        if (!held_dir_.empty()) {
            // Padded with zeros so that sorting by name is sorting by time: a copy at 5000 with
            // serial 7 becomes "00000000000000005000-000007.json". The serial separates copies of
            // the same millisecond. Mode 0600 lets only the owner read what was copied.
            file = held_dir_ / fmt::format("{:020}-{:06}.json", at, held_serial_++);
            auto made = support::fs::make_private_dir(held_dir_);
            auto written = made ? support::fs::write_atomically(file, held_file_text(capture, at), 0600)
                                : std::unexpected(made.error());
            if (!written) {
                support::log::error(log_target, "a copy that waits for the database is kept in memory alone",
                                    {{"error", written.error().message()}});
                // An empty path tells store_held that there is no file to remove.
                file.clear();
            }
        }
        held_bytes_ += bytes;
        held_.push_back({std::move(capture), at, bytes, std::move(file)});
        // Warned of only when the queue was empty before, not for each further copy.
        if (held_.size() == 1)
            support::log::warn(log_target, "the database is held by another program; copies wait for it");
    }
    (void)retention_.send(std::monostate{});
}

// Runs before the thread starts, so copies of an earlier run are queued ahead of those this thread
// will store. A missing folder just yields no files.
void ClipboardService::take_back_held() {
    std::lock_guard lock(held_mutex_);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(held_dir_, ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // Named by the time of the copy, then its place among those of that moment.
    std::ranges::sort(files);
    for (auto& file : files) {
        // Base64 makes 4 characters of 3 bytes, so 64 MiB of content takes about 85.3 MiB of text;
        // twice held_size leaves room for that and the JSON around it.
        auto text = support::fs::read_file(file, 2 * held_size);
        auto held = text ? read_held_file(*text) : std::nullopt;
        if (!held) {
            support::log::warn(log_target, "a copy kept for the database does not read; it is left as it is",
                               {{"file", file.native()}});
            continue;
        }
        const std::size_t bytes = held_bytes(held->first);
        held_bytes_ += bytes;
        // The last value marks the copy as an earlier run's, which makes store look for it in the
        // history first.
        held_.push_back({std::move(held->first), held->second, bytes, std::move(file), true});
    }
    if (!held_.empty())
        support::log::info(log_target, "copies kept by an earlier run wait to be stored", {{"copies", held_.size()}});
}

// Stores waiting captures from the oldest on. Returns true when the database is still busy and
// something waits, false when the queue is empty.
bool ClipboardService::store_held(bl_core::Db& db) {
    for (;;) {
        std::optional<Held> next;
        {
            std::lock_guard lock(held_mutex_);
            if (held_.empty()) return false;
            // Taken out of the queue so the lock is free during the slow store. Its bytes stay
            // counted in held_bytes_ until it is finished with.
            next.emplace(std::move(held_.front()));
            held_.pop_front();
        }
        if (!store(db, next->capture, next->at, next->earlier_run)) {
            std::lock_guard lock(held_mutex_);
            // Back to the front, so the order of copying is kept.
            held_.push_front(std::move(*next));
            return true;
        }
        std::error_code ec;
        // The file goes only after the store is done: a crash between the two leaves a copy to
        // find again, not a lost one. A file already gone sets no error and is not warned of.
        if (!next->file.empty() && !std::filesystem::remove(next->file, ec) && ec)
            support::log::warn(log_target, "a stored copy's file stays", {{"error", ec.message()}});
        std::lock_guard lock(held_mutex_);
        held_bytes_ -= next->bytes;
    }
}

void ClipboardService::note_store(std::optional<std::string> error) {
    bool failing_anew = false;
    {
        std::lock_guard lock(store_error_mutex_);
        // Compared before the new error replaces the old. Retries every 250 ms that fail with the
        // same text thus send one change, not four a second.
        failing_anew = error && store_error_ != error;
        store_error_ = std::move(error);
        // A successful store also withdraws the notice of a copy that was too large.
        if (!store_error_) too_large_.reset();
    }
    // A store that works again is announced by its own change of the history.
    if (failing_anew) emit_changed(StatusChanged{});
}

void ClipboardService::note_too_large(bool image) {
    {
        std::lock_guard lock(store_error_mutex_);
        too_large_ = image ? "image" : "text";
    }
    // Told for every such copy: each one is news to the pages, though the status reads the same.
    emit_changed(StatusChanged{});
}

// The thread keeps a reference to `db`, which must therefore outlive it.
support::Outcome<void> ClipboardService::start_retention(bl_core::Db& db, std::filesystem::path held_dir) {
    {
        std::lock_guard lock(held_mutex_);
        held_dir_ = std::move(held_dir);
    }
    take_back_held();
    // A capture that waits for the database wakes the thread; the channel's closing ends the wait at once.
    return retention_.start("bl-clip-prune", [this, &db](support::Channel<std::monostate>& wake) {
        // Due at once, so the first sweep runs right after the start.
        auto next_sweep = std::chrono::steady_clock::now();
        for (;;) {
            if (std::chrono::steady_clock::now() >= next_sweep) {
                sweep(db);
                next_sweep = std::chrono::steady_clock::now() + retention_interval;
            }
            const bool waiting = store_held(db);
            // With captures waiting the thread wakes after 250 ms, or earlier if the sweep is due
            // first; otherwise it sleeps until the sweep or a message from hold.
            auto until = waiting ? std::min(next_sweep, std::chrono::steady_clock::now() + held_retry) : next_sweep;
            auto next = wake.recv_until(until);
            // A message and a timeout both lead to another round; only the closed channel ends the
            // thread.
            if (std::holds_alternative<support::Closed>(next)) return;
        }
    });
}

void ClipboardService::sweep(bl_core::Db& db) {
    Result<std::uint64_t> removed = [&]() -> Result<std::uint64_t> {
        auto conn = db.conn();
        // Without a connection nothing counts as removed, and the next try comes with the next
        // hourly sweep.
        if (!conn) return 0;
        return prune(*conn, blob_dir_, service_limits, clocks_.wall(), picture_writes_);
    }();
    if (!removed) {
        support::log::error(log_target, "clipboard prune failed", {{"error", removed.error().message()}});
    } else if (*removed > 0) {
        support::log::info(log_target, "clipboard retention", {{"removed", *removed}});
        emit_changed(HistoryChanged{});
    }
}

// Runs on the caller's thread, which may be the retention thread, and a listener may call status()
// from inside it.
void ClipboardService::emit_changed(const Change& change) const {
    if (changed_) changed_(change);
}

}  // namespace bl_clipboard

support::Outcome<bl_clipboard::PasteMethod> support::json::Codec<bl_clipboard::PasteMethod>::decode(
    const support::json::Json& j) {
    auto text = support::json::read_string(j);
    if (!text) return std::unexpected(text.error());
    // A new method has to be added to this list as well as to name(), or its stored word is
    // refused as unknown.
    for (auto m :
         {bl_clipboard::PasteMethod::Auto, bl_clipboard::PasteMethod::Uinput, bl_clipboard::PasteMethod::Portal})
        if (*text == bl_clipboard::name(m)) return m;
    return std::unexpected("unknown paste method " + bl_core::quoted(*text));
}
