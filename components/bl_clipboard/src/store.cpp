/*
 * Keeps copied texts, file lists and pictures as rows of clip_entries, one per distinct content
 * hash as far as ingest_capture goes, with each full picture in a file that its row names. A
 * capture is turned into a Row first, then looked up by hash, and either skipped, moved to the top
 * or inserted. Two times run through the code: copied_at is the clock time of a copy, while
 * last_copied_at is the sort key and may run ahead of the clock to stay unique at the top. Readers
 * select entry_columns and share entry_from_row, so both must agree on column order.
 */
#include "bl_clipboard/store.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bl_core/sql.hpp"
#include "rows.hpp"
#include "support/codec.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace bl_clipboard {

namespace fs = std::filesystem;
using bl_core::Stmt;
using namespace detail;

namespace {

using support::text::trim;

// Sixteen hash bytes give 32 hex digits, so with a three-letter extension the name has the 36
// characters that is_picture_name demands when payload reads it back. The name depends on the
// picture alone, which is why a file already there can be reused.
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
    // With an error code, exists() reports trouble as false instead of throwing, so the write
    // below is tried and its error is the one returned.
    std::error_code ec;
    if (fs::exists(target, ec)) return {};
    if (auto written = support::fs::write_atomically(target, bytes, 0600); !written)
        return std::unexpected(Error::file(fmt::format("{}: {}", target.string(), written.error().text())));
    return {};
}

// What one capture becomes in the table. The digest covers the kind, so a text and a file list of the same
// characters never count as one content: texts hash "text\n" and files "files\n" before their content, and a
// picture's own bytes start with its format's magic, which never spells either word.
struct Row {
    std::string content;
    support::Blake3Digest hash{};
    std::string_view kind;
    // Counts the bytes of the text, the joined paths or the encoded picture. For a picture it is
    // therefore unrelated to the length of content, which is only a description.
    std::int64_t byte_size = 0;
    // Borrowed from the capture, not owned: the capture must outlive the Row. Null for texts and
    // file lists, which is how ingest_capture knows there is no file to write.
    const PreparedImage* image = nullptr;
};

// Feeding tag and content in turn gives the digest of the two joined, without building that
// string. Both content_row and clip_digest go through here, so hashes computed in SQL match those
// stored on capture.
support::Blake3Digest tagged_digest(std::string_view tag, std::string_view content) {
    support::Blake3 hasher;
    hasher.update(tag);
    hasher.update(content);
    return hasher.finish();
}

// Decides whether a capture is worth a row and computes its hash. Nothing is read or written, so
// holds_since can use it to find the hash a capture would be stored under.
std::variant<Row, SkipReason> content_row(const Capture& capture, const ClipLimits& limits) {
    if (auto* text = std::get_if<TextCapture>(&capture)) {
        // Trimming serves only this test; the text is stored and hashed with its white space, so
        // "a" and "a " are two entries. The limit below is in bytes and inclusive, and applies to
        // texts alone.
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
        // Digest and size are taken before joined is moved into the Row, since a moved-from string
        // no longer has dependable content.
        auto hash = tagged_digest("files\n", joined);
        auto size = static_cast<std::int64_t>(joined.size());
        return Row{std::move(joined), hash, "files", size, nullptr};
    }
    const auto& image = std::get<PreparedImage>(capture);
    // The hash comes ready-made with the picture, and content becomes a line such as "image ảnh
    // png 640x480".
    return Row{fmt::format("image ảnh {} {}x{}", image.ext, image.width, image.height), image.hash, "image",
               static_cast<std::int64_t>(image.bytes.size()), &image};
}

// clip_digest(kind, content, content_hash), the SQL face of the digests above.
void clip_digest(sqlite3_context* context, int, sqlite3_value** args) {
    const auto* kind = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    const std::string_view tag = kind == nullptr                     ? std::string_view()
                                 : std::string_view(kind) == "text"  ? "text\n"
                                 : std::string_view(kind) == "files" ? "files\n"
                                                                     : std::string_view();
    // Pictures, unknown kinds and a null kind get their content_hash back unchanged. A picture's
    // digest cannot be worked out from its row, because content holds just the description.
    if (tag.empty()) {
        sqlite3_result_value(context, args[2]);
        return;
    }
    // The text must be fetched before its byte count: sqlite3_value_text may convert the value,
    // and sqlite3_value_bytes then gives the length of the converted form. Using that length also
    // keeps any NUL inside the content in the digest.
    const auto* content = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
    const std::string_view text(content == nullptr ? "" : content,
                                static_cast<std::size_t>(sqlite3_value_bytes(args[1])));
    const auto digest = tagged_digest(tag, text);
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, as digest is gone when this function
    // returns.
    sqlite3_result_blob(context, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
}

}  // namespace

namespace detail {

// Accepts 32 lower-case hex digits, a dot and "png" or "jpg", 36 characters in all. No path
// separator can pass, so a name read from the table always means a file directly inside the
// picture folder.
bool is_picture_name(std::string_view name) {
    if (name.size() != 36 || name[32] != '.') return false;
    auto ext = name.substr(33);
    if (ext != "png" && ext != "jpg") return false;
    return std::all_of(name.begin(), name.begin() + 32,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the current row of a statement whose columns are entry_columns in their order; the bare
// numbers here are positions in that list, so a change there must be matched here.
ClipEntry entry_from_row(const Stmt& row) {
    ClipEntry e;
    e.id = row.int64(id_column);
    e.kind = row.text(1);
    // A list of files is shown whole, anything else by its first characters. The length is in characters as
    // SQLite's length() counts them: a text's up to its first NUL, each starting at a byte other than a
    // continuation byte after a lead byte; a blob's in bytes.
    constexpr std::int64_t preview_chars = 400;
    const bool blob = row.column_type(2) == SQLITE_BLOB;
    const std::string_view content = row.text_view(2);
    std::size_t cut = content.size();
    if (blob) {
        e.chars = static_cast<std::int64_t>(content.size());
        if (e.chars > preview_chars) cut = static_cast<std::size_t>(preview_chars);
    } else {
        std::size_t at = 0;
        while (at < content.size() && content[at] != '\0') {
            // The test sees the count before it grows, so it is true once, at the start of
            // character 401, and cut then spans exactly 400 characters. Counting goes on, as chars
            // reports the full length. For "é" (C3 A9) the lead byte counts one and the loop below
            // steps over A9.
            if (e.chars++ == preview_chars) cut = at;
            const auto lead = static_cast<unsigned char>(content[at++]);
            if (lead >= 0xC0)
                while (at < content.size() && (static_cast<unsigned char>(content[at]) & 0xC0) == 0x80) ++at;
        }
        // No 401st character was met, so the preview ends where counting stopped: at the end or at
        // the first NUL.
        if (e.chars <= preview_chars) cut = at;
    }
    e.preview = content.substr(0, e.kind == "files" ? content.size() : cut);
    e.pinned = row.int64(pinned_column) != 0;
    e.source_app = row.opt_text(4);
    e.first_copied_at = row.int64(5);
    e.last_copied_at = row.int64(last_copied_column);
    e.copy_count = row.int64(7);
    e.byte_size = row.int64(8);
    e.width = row.opt_int64(9);
    e.height = row.opt_int64(10);
    // The id and tag form the "<id>/<tag>" part that thumbnail parses. Without a tag the entry has
    // no thumbnail address.
    if (auto tag = row.opt_text(11)) e.thumb = fmt::format("/{}/{}/{}", thumb_route, e.id, *tag);
    e.copied_at = row.int64(12);
    return e;
}

// Steps the statement to its end. An error midway drops the entries gathered so far, so callers
// get the whole result or none of it.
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
    auto stmt = Stmt::cached(conn, sql);
    if (!stmt) return std::unexpected(Error::db(stmt.error()));
    return std::move(*stmt);
}

Result<void> run(Stmt& stmt) {
    if (auto r = stmt.run(); !r) return std::unexpected(Error::db(r.error()));
    return {};
}

}  // namespace detail

std::string_view name(SkipReason reason) {
    switch (reason) {
        case SkipReason::Empty: return "Empty";
        case SkipReason::TooLarge: return "TooLarge";
        case SkipReason::Repeat: return "Repeat";
        case SkipReason::BadImage: return "BadImage";
    }
    // Reached only by a value outside the enumerators, which yields an empty name.
    return {};
}

support::json::Json to_json(const ClipEntry& e) {
    using support::json::Json;
    // Missing values become null rather than being left out, so every key is present in every
    // entry.
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"id", e.id},
                {"kind", e.kind},
                {"preview", e.preview},
                {"chars", e.chars},
                {"pinned", e.pinned},
                {"sourceApp", opt(e.source_app)},
                {"firstCopiedAt", e.first_copied_at},
                {"lastCopiedAt", e.copied_at},
                {"copyCount", e.copy_count},
                {"byteSize", e.byte_size},
                {"width", opt(e.width)},
                {"height", opt(e.height)},
                {"thumb", opt(e.thumb)},
                {"order", e.last_copied_at}};
}

// A malformed address, an unknown id, a row without thumbnail and a tag of other content all give
// an empty result; an error means the database failed.
Result<std::optional<Bytes>> thumbnail(bl_core::Conn& conn, std::string_view address) {
    // "<id>/<tag>": the id in decimal digits and the tag in the 16 lower-case hex digits the listing gives.
    const auto slash = address.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto digits = address.substr(0, slash), tag = address.substr(slash + 1);
    std::int64_t id = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    const bool hex = std::all_of(tag.begin(), tag.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // from_chars takes a minus sign and stops quietly at the first non-digit, so "-5" and "12x"
    // need their own checks; a number too large for the id sets failed. The length test also
    // catches an empty tag, for which all_of is true.
    if (digits.empty() || digits[0] == '-' || failed != std::errc() || end != digits.data() + digits.size() ||
        tag.size() != 16 || !hex)
        return std::nullopt;
    // The tag is the first 8 bytes of content_hash, 16 hex digits, lowered because SQLite's hex()
    // writes capitals. Matching it ties an address to the content and not just to the id.
    auto stmt = prepare(conn,
                        "SELECT thumb FROM clip_entries WHERE id = ?1 AND thumb IS NOT NULL AND "
                        "lower(hex(substr(content_hash, 1, 8))) = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, tag);
    auto row = stmt->step();
    if (!row) return std::unexpected(Error::db(row.error()));
    if (!*row) return std::nullopt;
    return stmt->blob(0);
}

Result<void> write_picture_file(const fs::path& blob_dir, const PreparedImage& image) {
    if (auto r = make_picture_dir(blob_dir); !r) return r;
    return write_picture(blob_dir, picture_name(image), image.bytes);
}

Result<Ingested> ingest_capture(bl_core::Conn& conn, const fs::path& blob_dir, const Capture& capture,
                                std::optional<std::string_view> source_app, std::int64_t now,
                                const ClipLimits& limits) {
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
        const std::int64_t newest_at = newest->int64(0);
        // Only the entry already on top can be a repeat. With a window of 1000, a copy at 5400 of
        // a top entry dated 5000 is skipped, and one at 6500 is counted. If something else was
        // copied in between, the entry is moved up however short the gap.
        if (last == newest_at && now - last < limits.repeat_window_ms) return SkipReason::Repeat;
        // The first copy's time, source application and pin stay as they were. For now = 5000 and
        // a newest key of 5003, the key becomes 5004 and copied_at 5000.
        auto bump = prepare(conn,
                            "UPDATE clip_entries SET last_copied_at = ?2, copied_at = ?3, "
                            "copy_count = copy_count + 1 WHERE id = ?1");
        if (!bump) return std::unexpected(bump.error());
        // On top, as for a copy-back: later than every other entry, even one of the same millisecond.
        bump->bind(1, id).bind(2, std::max(now, newest_at + 1)).bind(3, now);
        if (auto r = run(*bump); !r) return std::unexpected(r.error());
        auto entry = get(conn, id);
        if (!entry) return std::unexpected(entry.error());
        return Bumped{std::move(*entry)};
    }

    std::optional<std::string> blob;
    // The file is written before the row, so a stop between the two leaves a file without a row,
    // never a row naming a file that was not written.
    if (row.image != nullptr) {
        blob = picture_name(*row.image);
        if (auto r = write_picture_file(blob_dir, *row.image); !r) return std::unexpected(r.error());
    }
    // The inner MAX is the aggregate, null on an empty table, where COALESCE falls back to now;
    // the outer one picks the larger of two values. The first entry at 5000 gets 5000, and one
    // inserted at 5000 after a key of 5003 gets 5004.
    auto insert = prepare(conn,
                          "INSERT INTO clip_entries (content, content_hash, kind, source_app, first_copied_at, "
                          "last_copied_at, copied_at, mime, blob, byte_size, width, height, thumb) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, "
                          "(SELECT MAX(?5, COALESCE(MAX(last_copied_at) + 1, ?5)) FROM clip_entries), ?5, "
                          "?6, ?7, ?8, ?9, ?10, ?11)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, row.content).bind_blob(2, row.hash).bind(3, row.kind).bind(4, source_app).bind(5, now);
    insert->bind(8, row.byte_size);
    if (row.image != nullptr) {
        insert->bind(6, row.image->mime).bind(7, *blob);
        insert->bind(9, static_cast<std::int64_t>(row.image->width))
            .bind(10, static_cast<std::int64_t>(row.image->height));
        insert->bind_blob(11, row.image->thumb);
    } else {
        insert->bind(6, nullptr).bind(7, nullptr).bind(9, nullptr).bind(10, nullptr).bind(11, nullptr);
    }
    if (auto r = run(*insert); !r) return std::unexpected(r.error());
    // The rowid belongs to the connection's latest insert, so no other insert may come between run
    // and this call.
    auto entry = get(conn, static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.raw())));
    if (!entry) return std::unexpected(entry.error());
    return Stored{std::move(*entry)};
}

Result<bool> holds_since(bl_core::Conn& conn, const Capture& capture, std::int64_t at, const ClipLimits& limits) {
    auto made = content_row(capture, limits);
    if (std::holds_alternative<SkipReason>(made)) return false;
    // A store dates the entry's copy by the capture's own time, and a later copy of the same content later still.
    auto found = prepare(conn, "SELECT 1 FROM clip_entries WHERE content_hash = ?1 AND copied_at >= ?2");
    if (!found) return std::unexpected(found.error());
    found->bind_blob(1, std::get<Row>(made).hash).bind(2, at);
    auto row = found->step();
    if (!row) return std::unexpected(Error::db(row.error()));
    return *row;
}

// A null kind lists all kinds. Pinned entries come first whatever their age, so they also take up
// the limit first.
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
    // An image row without a file name goes on to the last return and is handed out as its
    // description text.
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
            // A carriage return is dropped only in front of a newline, so "a\r\nb" gives "a" and
            // "b". A newline at the very end adds no empty path, as the loop stops once nothing is
            // left.
            if (eol != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            files.paths.emplace_back(line);
            rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        }
        return files;
    }
    return TextPayload{std::move(content)};
}

// Leaves copy_count alone, unlike a new capture. The entry's own key is left out of the maximum,
// so touching the top entry again at the same time does not push its key higher.
Result<void> touch(bl_core::Conn& conn, std::int64_t id, std::int64_t now) {
    // Entries of the same time list the older first, so the touched one must be later than every other.
    auto stmt = prepare(conn,
                        "UPDATE clip_entries SET copied_at = ?2, last_copied_at = MAX(?2, "
                        "(SELECT COALESCE(MAX(last_copied_at) + 1, ?2) FROM clip_entries WHERE id <> ?1)) "
                        "WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, now);
    if (auto r = run(*stmt); !r) return r;
    // SQLite counts matched rows even when their values stay the same, so zero means the id does
    // not exist.
    if (bl_core::changes(conn) == 0) return std::unexpected(Error::not_found(id));
    return {};
}

// Both times stay untouched, so an unpinned entry falls back to its place by last copy.
Result<ClipEntry> set_pinned(bl_core::Conn& conn, std::int64_t id, bool pinned) {
    auto stmt = prepare(conn, "UPDATE clip_entries SET pinned = ?2 WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, std::int64_t{pinned ? 1 : 0});
    if (auto r = run(*stmt); !r) return std::unexpected(r.error());
    if (bl_core::changes(conn) == 0) return std::unexpected(Error::not_found(id));
    return get(conn, id);
}

// Functions belong to one connection, so this must run on each connection before it prepares SQL
// that uses clip_digest. The fixed count of 3 lets the callback read args[0] to args[2] unchecked,
// and the deterministic flag holds because the result depends on the arguments alone.
Result<void> register_digest_function(bl_core::Conn& conn) {
    if (sqlite3_create_function_v2(conn.raw(), "clip_digest", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   clip_digest, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(Error::db(bl_core::Error::db(bl_core::last_error(conn))));
    return {};
}

}  // namespace bl_clipboard
