#include "bl_clipboard/store.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <glib.h>
#include <sqlite3.h>

#include "bl_core/sql.hpp"
#include "support/codec.hpp"
#include "support/fs.hpp"
#include "support/glib.hpp"
#include "support/text.hpp"

namespace bl_clipboard {

namespace fs = std::filesystem;
using bl_core::Stmt;

namespace {

constexpr std::string_view entry_columns =
    "id, kind, CASE kind WHEN 'files' THEN content ELSE substr(content, 1, 400) END, "
    "length(content), pinned, source_app, first_copied_at, last_copied_at, copy_count, "
    "byte_size, width, height, thumb";

constexpr std::size_t short_scan_rows = 500;

using support::text::trim;

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The only picture file names this store writes: 32 lower-case hex digits, a dot and "png" or "jpg". A name in
// any other form (a row copied in from elsewhere, say) could point outside the folder, so it is never used.
bool is_picture_name(std::string_view name) {
    if (name.size() != 36 || name[32] != '.') return false;
    auto ext = name.substr(33);
    if (ext != "png" && ext != "jpg") return false;
    return std::all_of(name.begin(), name.begin() + 32,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string picture_name(const PreparedImage& image) {
    return fmt::format("{}.{}", support::codec::hex(std::span(image.hash).first(16)), image.ext);
}

// Creates the folder for the user's eyes only (copied pictures can be private), with its parents as usual.
Result<void> make_picture_dir(const fs::path& dir) {
    if (auto made = support::fs::make_private_dir(dir); !made)
        return std::unexpected(Error::file(fmt::format("{}: {}", dir.string(), made.error().text())));
    return {};
}

// Writes the file whole or not at all, so a crash or a full disk never leaves a half-written file under a name
// that a row points to. An existing file of the final name holds the same picture and is left as it is.
Result<void> write_picture(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    const fs::path target = dir / name;
    std::error_code ec;
    if (fs::exists(target, ec)) return {};
    if (auto written = support::fs::write_atomically(target, bytes, 0600); !written)
        return std::unexpected(Error::file(fmt::format("{}: {}", target.string(), written.error().text())));
    return {};
}

ClipEntry entry_from_row(const Stmt& row) {
    ClipEntry e;
    e.id = row.int64(0);
    e.kind = row.text(1);
    e.preview = row.text(2);
    e.chars = row.int64(3);
    e.pinned = row.int64(4) != 0;
    e.source_app = row.opt_text(5);
    e.first_copied_at = row.int64(6);
    e.last_copied_at = row.int64(7);
    e.copy_count = row.int64(8);
    e.byte_size = row.int64(9);
    e.width = row.opt_int64(10);
    e.height = row.opt_int64(11);
    if (!row.is_null(12)) e.thumb = "data:image/png;base64," + support::codec::base64(row.blob(12));
    return e;
}

Result<std::vector<ClipEntry>> collect(Stmt& stmt) {
    std::vector<ClipEntry> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(Error::db(row.error()));
        if (!*row) return out;
        out.push_back(entry_from_row(stmt));
    }
}

Result<Stmt> prepare(bl_core::Conn& conn, std::string_view sql) {
    auto stmt = Stmt::prepare(conn, sql);
    if (!stmt) return std::unexpected(Error::db(stmt.error()));
    return std::move(*stmt);
}

// A row's place in the clip_recent order, which ties in copy time go to the older id.
struct RecentKey {
    std::int64_t pinned = 0, last_copied_at = 0, id = 0;

    bool operator<(const RecentKey& other) const {
        if (pinned != other.pinned) return pinned > other.pinned;
        if (last_copied_at != other.last_copied_at) return last_copied_at > other.last_copied_at;
        return id < other.id;
    }
};

// The newest matches of an FTS5 phrase, in the clip_recent order. The `limit` matches of the highest ids are read
// with their rows in one pass, as the trigram index gives them; recency follows the id but for re-copied and pinned
// entries, so they are nearly always the answer. Only an older match that ranks before the last of them can
// displace one, and those are looked for in the cheaper of two places: the recency index above that last one, or
// the older matches themselves when the phrase is spread so thinly that they are fewer.
Result<std::vector<ClipEntry>> newest_matches(bl_core::Conn& conn, std::string_view pattern,
                                              std::optional<std::string_view> kind, std::uint32_t limit) {
    if (limit == 0) return std::vector<ClipEntry>{};
    auto highest = Stmt::cached(
        conn, fmt::format("SELECT {0}, pinned, (SELECT max(id) FROM clip_entries) FROM clip_entries WHERE id IN ("
                          "SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?1 AND "
                          "(?2 IS NULL OR (SELECT kind FROM clip_entries WHERE id = clip_fts.rowid) = ?2) "
                          "ORDER BY rowid DESC LIMIT ?3)",
                          entry_columns));
    if (!highest) return std::unexpected(Error::db(highest.error()));
    highest->bind(1, pattern).bind(2, kind).bind(3, std::int64_t{limit});
    // The rows as read, and their keys, which are sorted instead of the rows.
    std::vector<ClipEntry> found;
    std::vector<std::pair<RecentKey, std::size_t>> keys;
    found.reserve(limit);
    keys.reserve(limit);
    auto take = [&](const Stmt& row) {
        keys.emplace_back(RecentKey{row.int64(13), row.int64(7), row.int64(0)}, found.size());
        found.push_back(entry_from_row(row));
    };
    std::int64_t newest_id = 0;
    for (;;) {
        auto row = highest->step();
        if (!row) return std::unexpected(Error::db(row.error()));
        if (!*row) break;
        take(*highest);
        newest_id = highest->int64(14);
    }
    if (found.size() == limit) {
        auto [low, high] = std::minmax_element(found.begin(), found.end(),
                                               [](const ClipEntry& a, const ClipEntry& b) { return a.id < b.id; });
        const std::int64_t lowest = low->id;
        const RecentKey last = std::max_element(keys.begin(), keys.end())->first;
        // The rows above the lowest id, about as many as the recency index holds above the last key, against the
        // older matches, about as many as the ids below the lowest at the density of those read.
        const double above = static_cast<double>(newest_id - lowest + 1);
        const double span = static_cast<double>(high->id - lowest + 1);
        const bool walk_recent = above * span <= static_cast<double>(lowest) * limit;
        // Pinned is any value but 0 (an import keeps the old file's), in the index as it is stored.
        const std::string_view ranked_before =
            walk_recent
                ? "clip_entries.id IN (SELECT id FROM clip_entries INDEXED BY clip_recent WHERE pinned > ?4 AND id < ?6 "
                  "UNION ALL SELECT id FROM clip_entries INDEXED BY clip_recent "
                  "WHERE pinned = ?4 AND last_copied_at >= ?5 AND id < ?6) "
                  "AND EXISTS (SELECT 1 FROM clip_fts WHERE clip_fts MATCH ?1 AND rowid = clip_entries.id)"
                : "clip_entries.id IN (SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?1 AND rowid < ?6) "
                  "AND (pinned > ?4 OR (pinned = ?4 AND last_copied_at >= ?5))";
        auto older = Stmt::cached(conn, fmt::format("SELECT {0}, pinned FROM clip_entries "
                                                    "WHERE {1} AND (?2 IS NULL OR kind = ?2)",
                                                    entry_columns, ranked_before));
        if (!older) return std::unexpected(Error::db(older.error()));
        older->bind(1, pattern).bind(2, kind).bind(4, last.pinned).bind(5, last.last_copied_at).bind(6, lowest);
        for (;;) {
            auto row = older->step();
            if (!row) return std::unexpected(Error::db(row.error()));
            if (!*row) break;
            take(*older);
        }
    }
    const std::size_t shown = std::min<std::size_t>(keys.size(), limit);
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(shown), keys.end());
    std::vector<ClipEntry> out;
    out.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) out.push_back(std::move(found[keys[i].second]));
    return out;
}

Result<void> run(Stmt& stmt) {
    if (auto r = stmt.run(); !r) return std::unexpected(Error::db(r.error()));
    return {};
}

// What one capture becomes in the table. The digest covers the kind, so a text and a file list of the same
// characters never count as one content: texts hash "text\n" and files "files\n" before their content, and a
// picture's own bytes start with its format's magic, which never spells either word.
struct Row {
    std::string content;
    support::Blake3Digest hash{};
    std::string_view kind;
    std::int64_t byte_size = 0;
    const PreparedImage* image = nullptr;
};

support::Blake3Digest tagged_digest(std::string_view tag, std::string_view content) {
    support::Blake3 hasher;
    hasher.update(tag);
    hasher.update(content);
    return hasher.finish();
}

std::variant<Row, SkipReason> content_row(const Capture& capture, const ClipLimits& limits) {
    if (auto* text = std::get_if<TextCapture>(&capture)) {
        if (trim(text->text).empty()) return SkipReason::Empty;
        if (text->text.size() > limits.max_text_bytes) return SkipReason::TooLarge;
        return Row{text->text, tagged_digest("text\n", text->text), "text",
                   static_cast<std::int64_t>(text->text.size()), nullptr};
    }
    if (auto* files = std::get_if<FilesCapture>(&capture)) {
        if (files->paths.empty()) return SkipReason::Empty;
        std::string joined;
        for (std::size_t i = 0; i < files->paths.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += files->paths[i];
        }
        auto hash = tagged_digest("files\n", joined);
        auto size = static_cast<std::int64_t>(joined.size());
        return Row{std::move(joined), hash, "files", size, nullptr};
    }
    const auto& image = std::get<PreparedImage>(capture);
    return Row{fmt::format("image ảnh {} {}x{}", image.ext, image.width, image.height), image.hash, "image",
               static_cast<std::int64_t>(image.bytes.size()), &image};
}

// clip_digest(kind, content, content_hash), the SQL face of the digests above.
void clip_digest(sqlite3_context* context, int, sqlite3_value** args) {
    const auto* kind = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    const std::string_view tag = kind == nullptr            ? std::string_view()
                                 : std::string_view(kind) == "text"  ? "text\n"
                                 : std::string_view(kind) == "files" ? "files\n"
                                                                     : std::string_view();
    if (tag.empty()) {
        sqlite3_result_value(context, args[2]);
        return;
    }
    const auto* content = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
    const std::string_view text(content == nullptr ? "" : content, static_cast<std::size_t>(sqlite3_value_bytes(args[1])));
    const auto digest = tagged_digest(tag, text);
    sqlite3_result_blob(context, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
}

Result<std::uint64_t> delete_where(bl_core::Conn& conn, const fs::path& blob_dir, std::string_view condition,
                                   std::optional<std::int64_t> param) {
    auto select = prepare(conn, fmt::format("SELECT blob FROM clip_entries WHERE blob IS NOT NULL AND ({})", condition));
    if (!select) return std::unexpected(select.error());
    if (param) select->bind(1, *param);
    std::vector<std::string> names;
    for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(Error::db(row.error()));
        if (!*row) break;
        names.push_back(select->text(0));
    }
    auto del = prepare(conn, fmt::format("DELETE FROM clip_entries WHERE {}", condition));
    if (!del) return std::unexpected(del.error());
    if (param) del->bind(1, *param);
    if (auto r = run(*del); !r) return std::unexpected(r.error());
    auto removed = static_cast<std::uint64_t>(bl_core::changes(conn));
    for (const auto& name : names) {
        if (!is_picture_name(name)) continue;
        std::error_code ec;
        fs::remove(blob_dir / name, ec);
    }
    return removed;
}

}  // namespace

std::string_view name(SkipReason reason) {
    switch (reason) {
        case SkipReason::Empty: return "Empty";
        case SkipReason::TooLarge: return "TooLarge";
        case SkipReason::Repeat: return "Repeat";
        case SkipReason::BadImage: return "BadImage";
    }
    return {};
}

support::json::Json to_json(const ClipEntry& e) {
    using support::json::Json;
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"id", e.id},
                {"kind", e.kind},
                {"preview", e.preview},
                {"chars", e.chars},
                {"pinned", e.pinned},
                {"sourceApp", opt(e.source_app)},
                {"firstCopiedAt", e.first_copied_at},
                {"lastCopiedAt", e.last_copied_at},
                {"copyCount", e.copy_count},
                {"byteSize", e.byte_size},
                {"width", opt(e.width)},
                {"height", opt(e.height)},
                {"thumb", opt(e.thumb)}};
}

Result<void> write_picture_file(const fs::path& blob_dir, const PreparedImage& image) {
    if (auto r = make_picture_dir(blob_dir); !r) return r;
    return write_picture(blob_dir, picture_name(image), image.bytes);
}

Result<Ingested> ingest_capture(bl_core::Conn& conn, const fs::path& blob_dir, const Capture& capture,
                                std::optional<std::string_view> source_app, std::int64_t now, const ClipLimits& limits) {
    auto made = content_row(capture, limits);
    if (auto* skip = std::get_if<SkipReason>(&made)) return *skip;
    auto& row = std::get<Row>(made);

    auto lookup = prepare(conn, "SELECT id, last_copied_at FROM clip_entries WHERE content_hash = ?1");
    if (!lookup) return std::unexpected(lookup.error());
    lookup->bind_blob(1, row.hash);
    auto found = lookup->step();
    if (!found) return std::unexpected(Error::db(found.error()));
    if (*found) {
        std::int64_t id = lookup->int64(0);
        std::int64_t last = lookup->int64(1);
        auto newest = prepare(conn, "SELECT MAX(last_copied_at) FROM clip_entries");
        if (!newest) return std::unexpected(newest.error());
        auto max_row = newest->step();
        if (!max_row) return std::unexpected(Error::db(max_row.error()));
        if (last == newest->int64(0) && now - last < limits.repeat_window_ms) return SkipReason::Repeat;
        auto bump = prepare(conn, "UPDATE clip_entries SET last_copied_at = ?2, copy_count = copy_count + 1 WHERE id = ?1");
        if (!bump) return std::unexpected(bump.error());
        bump->bind(1, id).bind(2, now);
        if (auto r = run(*bump); !r) return std::unexpected(r.error());
        auto entry = get(conn, id);
        if (!entry) return std::unexpected(entry.error());
        return Bumped{std::move(*entry)};
    }

    std::optional<std::string> blob;
    if (row.image != nullptr) {
        blob = picture_name(*row.image);
        if (auto r = write_picture_file(blob_dir, *row.image); !r) return std::unexpected(r.error());
    }
    auto insert = prepare(conn,
                          "INSERT INTO clip_entries (content, content_hash, kind, source_app, first_copied_at, "
                          "last_copied_at, mime, blob, byte_size, width, height, thumb) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, row.content).bind_blob(2, row.hash).bind(3, row.kind).bind(4, source_app).bind(5, now);
    insert->bind(8, row.byte_size);
    if (row.image != nullptr) {
        insert->bind(6, row.image->mime).bind(7, *blob);
        insert->bind(9, static_cast<std::int64_t>(row.image->width)).bind(10, static_cast<std::int64_t>(row.image->height));
        insert->bind_blob(11, row.image->thumb);
    } else {
        insert->bind(6, nullptr).bind(7, nullptr).bind(9, nullptr).bind(10, nullptr).bind(11, nullptr);
    }
    if (auto r = run(*insert); !r) return std::unexpected(r.error());
    auto entry = get(conn, static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.raw())));
    if (!entry) return std::unexpected(entry.error());
    return Stored{std::move(*entry)};
}

Result<std::vector<ClipEntry>> list(bl_core::Conn& conn, std::optional<std::string_view> kind, std::uint32_t limit) {
    auto stmt = prepare(conn, fmt::format("SELECT {} FROM clip_entries WHERE (?1 IS NULL OR kind = ?1) "
                                          "ORDER BY pinned DESC, last_copied_at DESC LIMIT ?2",
                                          entry_columns));
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, kind).bind(2, static_cast<std::int64_t>(limit));
    return collect(*stmt);
}

Result<ClipEntry> get(bl_core::Conn& conn, std::int64_t id) {
    auto stmt = prepare(conn, fmt::format("SELECT {} FROM clip_entries WHERE id = ?1", entry_columns));
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(Error::db(row.error()));
    if (!*row) return std::unexpected(Error::not_found(id));
    return entry_from_row(*stmt);
}

Result<std::vector<ClipEntry>> search(bl_core::Conn& conn, std::string_view query, std::optional<std::string_view> kind,
                                      std::uint32_t limit) {
    auto trimmed = trim(query);
    if (trimmed.empty()) return list(conn, kind, limit);
    if (code_points(trimmed) > 2) {
        // One FTS5 string: every operator, star or colon in what the user typed is matched as plain text.
        std::string phrase = "\"";
        for (char c : trimmed) {
            if (c == '"') phrase += '"';
            phrase += c;
        }
        phrase += '"';
        return newest_matches(conn, phrase, kind, limit);
    }
    std::string pattern = "%";
    for (char c : trimmed) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    // The newest rows of each pinned state come from the clip_recent index; the newest of those two runs
    // are the newest of the whole history, so no sort of the table by copy time is needed. Pinned is any
    // value but 0 (an import keeps the old file's), written as two ranges the index can seek.
    const std::string sql = fmt::format(
        "SELECT {0} FROM clip_entries WHERE id IN ("
        "SELECT id FROM (SELECT id, last_copied_at FROM (SELECT id, last_copied_at FROM clip_entries "
        "WHERE pinned > 0 OR pinned < 0 ORDER BY last_copied_at DESC LIMIT {1}) "
        "UNION ALL SELECT id, last_copied_at FROM (SELECT id, last_copied_at FROM clip_entries "
        "WHERE pinned = 0 ORDER BY last_copied_at DESC LIMIT {1})) "
        "ORDER BY last_copied_at DESC LIMIT {1}) "
        "AND content LIKE ?1 ESCAPE '\\' AND (?2 IS NULL OR kind = ?2) "
        "ORDER BY pinned DESC, last_copied_at DESC LIMIT ?3",
        entry_columns, short_scan_rows);
    auto stmt = Stmt::cached(conn, sql);
    if (!stmt) return std::unexpected(Error::db(stmt.error()));
    stmt->bind(1, pattern).bind(2, kind).bind(3, static_cast<std::int64_t>(limit));
    return collect(*stmt);
}

Result<ClipPayload> payload(bl_core::Conn& conn, const fs::path& blob_dir, std::int64_t id) {
    auto stmt = prepare(conn, "SELECT kind, content, blob, mime FROM clip_entries WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(Error::db(row.error()));
    if (!*row) return std::unexpected(Error::not_found(id));
    auto kind = stmt->text(0);
    auto content = stmt->text(1);
    auto blob = stmt->opt_text(2);
    if (kind == "image" && blob) {
        if (!is_picture_name(*blob))
            return std::unexpected(Error::file(fmt::format("refused picture file name {}", bl_core::quoted(*blob))));
        return ImagePayload{blob_dir / *blob, stmt->opt_text(3).value_or("image/png")};
    }
    if (kind == "files") {
        FilesPayload files;
        std::string_view rest = content;
        while (!rest.empty()) {
            auto eol = rest.find('\n');
            auto line = rest.substr(0, eol);
            if (eol != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            files.paths.emplace_back(line);
            rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        }
        return files;
    }
    return TextPayload{std::move(content)};
}

Result<void> touch(bl_core::Conn& conn, std::int64_t id, std::int64_t now) {
    auto stmt = prepare(conn, "UPDATE clip_entries SET last_copied_at = ?2 WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, now);
    if (auto r = run(*stmt); !r) return r;
    if (bl_core::changes(conn) == 0) return std::unexpected(Error::not_found(id));
    return {};
}

Result<ClipEntry> set_pinned(bl_core::Conn& conn, std::int64_t id, bool pinned) {
    auto stmt = prepare(conn, "UPDATE clip_entries SET pinned = ?2 WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, std::int64_t{pinned ? 1 : 0});
    if (auto r = run(*stmt); !r) return std::unexpected(r.error());
    if (bl_core::changes(conn) == 0) return std::unexpected(Error::not_found(id));
    return get(conn, id);
}

Result<void> delete_entry(bl_core::Conn& conn, const fs::path& blob_dir, std::int64_t id) {
    auto r = delete_where(conn, blob_dir, "id = ?1", id);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::uint64_t> clear(bl_core::Conn& conn, const fs::path& blob_dir, bool keep_pinned) {
    return delete_where(conn, blob_dir, keep_pinned ? "pinned = 0" : "1 = 1", std::nullopt);
}

Result<std::uint64_t> prune(bl_core::Conn& conn, const fs::path& blob_dir, const ClipLimits& limits, std::int64_t now,
                            PictureWrites& writes) {
    auto aged = delete_where(conn, blob_dir, "pinned = 0 AND last_copied_at < ?1", now - limits.max_age_ms);
    if (!aged) return std::unexpected(aged.error());
    auto counted = delete_where(conn, blob_dir,
                                "pinned = 0 AND id NOT IN (SELECT id FROM clip_entries WHERE pinned = 0 "
                                "ORDER BY last_copied_at DESC LIMIT ?1)",
                                static_cast<std::int64_t>(limits.max_entries));
    if (!counted) return std::unexpected(counted.error());
    std::uint64_t removed = *aged + *counted;

    std::vector<std::int64_t> over_budget;
    {
        auto images = prepare(conn, "SELECT id, byte_size FROM clip_entries WHERE kind = 'image' AND pinned = 0 "
                                    "ORDER BY last_copied_at DESC");
        if (!images) return std::unexpected(images.error());
        std::uint64_t total = 0;
        for (;;) {
            auto row = images->step();
            if (!row) return std::unexpected(Error::db(row.error()));
            if (!*row) break;
            if (auto size = images->int64(1); size > 0) total += static_cast<std::uint64_t>(size);
            if (total > limits.image_budget_bytes) over_budget.push_back(images->int64(0));
        }
    }
    for (auto id : over_budget) {
        auto r = delete_where(conn, blob_dir, "id = ?1", id);
        if (!r) return std::unexpected(r.error());
        removed += *r;
    }
    if (auto sweeping = writes.sweeping(); sweeping.owns_lock())
        if (auto r = remove_orphans(conn, blob_dir); !r) return std::unexpected(r.error());
    return removed;
}

Result<void> remove_orphans(bl_core::Conn& conn, const fs::path& blob_dir) {
    std::error_code ec;
    fs::directory_iterator it(blob_dir, ec);
    if (ec) return {};
    auto named = prepare(conn, "SELECT 1 FROM clip_entries WHERE blob = ?1");
    if (!named) return std::unexpected(named.error());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto raw = it->path().filename().string();
        support::GCharPtr valid(g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size())));
        named->reset();
        named->bind(1, std::string_view(valid.get()));
        auto row = named->step();
        if (!row) return std::unexpected(Error::db(row.error()));
        if (!*row) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    return {};
}

Result<void> register_digest_function(bl_core::Conn& conn) {
    if (sqlite3_create_function_v2(conn.raw(), "clip_digest", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   clip_digest, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(Error::db(bl_core::Error::db(bl_core::last_error(conn))));
    return {};
}

}  // namespace bl_clipboard
