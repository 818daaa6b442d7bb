#include "brimlatch_lib/shell/legacy.hpp"

#include <algorithm>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bl_clipboard/store.hpp"
#include "bl_core/db.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/images.hpp"
#include "brimlatch_lib/i18n/lang.hpp"
#include "brimlatch_lib/services/hotkey_config.hpp"
#include "brimlatch_lib/shell/startup.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/state/settings_keys.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/outcome.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::legacy {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "brimlatch_lib::legacy";
constexpr std::string_view kWorkingCopy = ".import.db";

// Every failure of one import ends it with one text, which the log line carries.
using support::Outcome;

// An earlier row only replaces a current one when its version stamp sorts after it; the update fires the search
// index's triggers like any edit of a note.
constexpr std::string_view kNotesSql =
    "INSERT INTO main.notes (id, title, body, pinned, created_at, updated_at, hlc, base_hlc, deleted_at, conflict_of, dirty)\n"
    "    SELECT id, title, body, pinned, created_at, updated_at, hlc, base_hlc, deleted_at, conflict_of, dirty\n"
    "    FROM legacy.notes WHERE true\n"
    "    ON CONFLICT(id) DO UPDATE SET\n"
    "    title = excluded.title, body = excluded.body, pinned = excluded.pinned,\n"
    "    created_at = excluded.created_at, updated_at = excluded.updated_at, hlc = excluded.hlc,\n"
    "    base_hlc = excluded.base_hlc, deleted_at = excluded.deleted_at,\n"
    "    conflict_of = excluded.conflict_of, dirty = excluded.dirty\n"
    "    WHERE excluded.hlc > notes.hlc";

// Earlier releases hashed a text bare, so each text and file list gets its digest anew in the store's current
// form; a content already in the history is then skipped like any other known one.
constexpr std::string_view kClipboardSql =
    "INSERT OR IGNORE INTO main.clip_entries\n"
    "    (content, content_hash, kind, source_app, pinned, first_copied_at, last_copied_at, copy_count,\n"
    "    mime, blob, byte_size, width, height, thumb)\n"
    "    SELECT content, clip_digest(kind, content, content_hash), kind, source_app, pinned, first_copied_at,\n"
    "    last_copied_at, copy_count,\n"
    "    mime, blob, byte_size, width, height, thumb\n"
    "    FROM legacy.clip_entries";

std::string failed(std::string_view what, const fs::path& path, const std::error_code& ec) {
    return fmt::format("{} {}: {}", what, path.string(), ec.message());
}

Outcome<void> copy_db_file(const fs::path& from, const fs::path& to) {
    auto copied = support::fs::copy_new_file(from, to, 0600);
    if (!copied) return std::unexpected(copied.error().message());
    // The leftovers were removed just before, so something that stays there is in the way.
    if (!*copied)
        return std::unexpected(fmt::format("copy {}: a file that cannot be removed is in the way", to.string()));
    return {};
}

// Why the start-up reader of a setting would refuse this stored value, or nothing when it reads it.
template <class T>
std::optional<std::string> refusal(const bl_core::Stmt& row) {
    if (row.text(1) != "text") return "stored setting is not text";
    auto parsed = support::json::parse(row.text(0));
    if (!parsed) return parsed.error();
    auto value = support::json::Codec<T>::decode(*parsed);
    if (!value) return value.error();
    return std::nullopt;
}

// The start-up stops when it cannot read the language or the hotkeys, so an earlier value it would refuse is
// dropped from the working copy (attached as `schema`) before the settings are copied, with a warning that names it.
Outcome<void> drop_refused_settings(bl_core::Conn& conn, std::string_view schema, const fs::path& candidate) {
    struct Check {
        std::string_view key;
        std::optional<std::string> (*refusal)(const bl_core::Stmt&);
    };
    const Check checks[] = {{state::kLanguageKey, refusal<i18n::LangPref>},
                            {services::hotkeys::kHotkeysKey, refusal<services::hotkeys::HotkeyConfig>}};
    for (const auto& check : checks) {
        auto row = bl_core::Stmt::prepare(
            conn, fmt::format("SELECT value, typeof(value) FROM {}.settings WHERE key = ?1", schema));
        if (!row) return std::unexpected(row.error().message());
        row->bind(1, check.key);
        auto found = row->step();
        if (!found) return std::unexpected(found.error().message());
        if (!*found) continue;
        auto why = check.refusal(*row);
        if (!why) continue;
        auto drop = bl_core::Stmt::prepare(conn, fmt::format("DELETE FROM {}.settings WHERE key = ?1", schema));
        if (!drop) return std::unexpected(drop.error().message());
        if (auto ran = drop->bind(1, check.key).run(); !ran) return std::unexpected(ran.error().message());
        support::log::warn(kTarget, "earlier setting not copied",
                           {{"from", candidate.string()}, {"key", check.key}, {"error", *why}});
    }
    return {};
}

// The database step: on one connection to the current database, with the working copy attached, the notes, the
// clipboard rows and the settings go over in one transaction, and the candidate is recorded as imported there.
Outcome<Imported> merge_database(const fs::path& data_dir, const fs::path& working_copy, const fs::path& candidate,
                                 bool first, std::span<const bl_core::Module* const> modules) {
    auto db = bl_core::Db::open(data_dir / shell::kDbName, modules);
    if (!db) return std::unexpected(db.error().message());
    auto conn = (*db)->conn();
    if (!conn) return std::unexpected(conn.error().message());
    if (auto r = bl_clipboard::register_digest_function(*conn); !r) return std::unexpected(r.error().message());
    // The whole copy is one transaction: with the default page cache its pages spill to the log and are written
    // again before the commit. This connection lives only for the import.
    if (auto r = bl_core::exec(*conn, "PRAGMA cache_size = -262144"); !r) return std::unexpected(r.error().message());

    // The path goes in as its bytes: a name that is not UTF-8 would attach another file once repaired.
    auto attach = bl_core::Stmt::prepare(*conn, "ATTACH DATABASE ?1 AS legacy");
    if (!attach) return std::unexpected(attach.error().message());
    if (auto r = attach->bind(1, std::string_view(working_copy.native())).run(); !r)
        return std::unexpected(r.error().message());

    Imported counts;
    {
        auto tx = bl_core::Tx::begin(*conn, "DEFERRED");
        if (!tx) return std::unexpected(tx.error().message());
        auto recorded = bl_core::settings::get<std::vector<std::string>>(*conn, kImportedKey);
        if (!recorded) return std::unexpected(recorded.error().message());
        std::vector<std::string> imported = recorded->value_or(std::vector<std::string>{});
        // The list is JSON text, so the path is kept in its repaired form and compared in the same form.
        const std::string key = support::utf8::repair(candidate.native());
        const bool seen = std::find(imported.begin(), imported.end(), key) != imported.end();

        if (auto r = drop_refused_settings(*conn, "legacy", candidate); !r) return std::unexpected(r.error());
        auto notes = bl_core::exec(*conn, kNotesSql);
        if (!notes) return std::unexpected(notes.error().message());
        counts.notes = static_cast<std::size_t>(bl_core::changes(*conn));
        auto clips = bl_core::exec(*conn, kClipboardSql);
        if (!clips) return std::unexpected(clips.error().message());
        counts.clips = static_cast<std::size_t>(bl_core::changes(*conn));
        const std::string settings_sql = fmt::format(
            "INSERT OR {} INTO main.settings (key, value) SELECT key, value FROM legacy.settings",
            first && !seen ? "REPLACE" : "IGNORE");
        if (auto r = bl_core::exec(*conn, settings_sql); !r) return std::unexpected(r.error().message());
        // Written after the copy, so a list an earlier folder brought along never stands in for this one.
        if (!seen) imported.push_back(key);
        if (auto r = bl_core::settings::set(*conn, kImportedKey, imported); !r)
            return std::unexpected(r.error().message());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error().message());
    }
    if (auto r = bl_core::exec(*conn, "DETACH DATABASE legacy"); !r) return std::unexpected(r.error().message());
    return counts;
}

// The tables, indexes and triggers of a database with their statements, as one text.
Outcome<std::string> schema_text(bl_core::Conn& conn) {
    auto rows = bl_core::Stmt::prepare(
        conn, "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master ORDER BY type, name");
    if (!rows) return std::unexpected(rows.error().message());
    std::string out;
    for (;;) {
        auto found = rows->step();
        if (!found) return std::unexpected(found.error().message());
        if (!*found) return out;
        out += fmt::format("{}\t{}\t{}\t{}\n", rows->text(0), rows->text(1), rows->text(2), rows->text(3));
    }
}

// Whether the working copy can become the data folder's database as it is: it has exactly the schema a new
// database of these modules gets, and its pages are sound, so its finished indexes may be kept.
Outcome<bool> adoptable(bl_core::Conn& conn, std::span<const bl_core::Module* const> modules) {
    auto fresh = bl_core::Db::open(":memory:", modules);
    if (!fresh) return std::unexpected(fresh.error().message());
    auto fresh_conn = (*fresh)->conn();
    if (!fresh_conn) return std::unexpected(fresh_conn.error().message());
    auto ours = schema_text(*fresh_conn);
    if (!ours) return std::unexpected(ours.error());
    auto theirs = schema_text(conn);
    if (!theirs) return std::unexpected(theirs.error());
    if (*ours != *theirs) return false;
    auto check = bl_core::Stmt::prepare(conn, "PRAGMA quick_check");
    if (!check) return std::unexpected(check.error().message());
    auto row = check->step();
    if (!row) return std::unexpected(row.error().message());
    return *row && check->text(0) == "ok";
}

// The import into a data folder without a database: the working copy is brought into the form the copy
// statements would give an empty database (the settings the start-up would refuse dropped, the clipboard digests
// in the current form, one of two rows of the same content, this candidate's record as the list of imports) and
// then renamed into place, keeping its tables and search indexes as they are. Nothing when the data folder holds
// a database or the working copy is of another form; then the rows are copied.
Outcome<std::optional<Imported>> adopt(const fs::path& data_dir, const fs::path& working_copy,
                                       const fs::path& candidate, std::span<const bl_core::Module* const> modules) {
    const fs::path target = data_dir / shell::kDbName;
    for (std::string_view suffix : {"", "-wal", "-journal"}) {
        std::error_code ec;
        if (fs::symlink_status(fs::path(target).concat(suffix), ec).type() != fs::file_type::not_found)
            return std::nullopt;
    }
    Imported counts;
    {
        auto db = bl_core::Db::open(working_copy, modules);
        if (!db) return std::unexpected(db.error().message());
        auto conn = (*db)->conn();
        if (!conn) return std::unexpected(conn.error().message());
        auto fits = adoptable(*conn, modules);
        if (!fits) return std::unexpected(fits.error());
        if (!*fits) return std::nullopt;
        if (auto r = bl_clipboard::register_digest_function(*conn); !r) return std::unexpected(r.error().message());

        auto tx = bl_core::Tx::begin(*conn, "IMMEDIATE");
        if (!tx) return std::unexpected(tx.error().message());
        if (auto r = drop_refused_settings(*conn, "main", candidate); !r) return std::unexpected(r.error());
        for (std::string_view step :
             {"UPDATE OR IGNORE clip_entries SET content_hash = clip_digest(kind, content, content_hash)\n"
              "    WHERE content_hash IS NOT clip_digest(kind, content, content_hash)",
              "DELETE FROM clip_entries WHERE content_hash IS NOT clip_digest(kind, content, content_hash)"}) {
            if (auto r = bl_core::exec(*conn, step); !r) return std::unexpected(r.error().message());
        }
        const std::vector<std::string> imported{support::utf8::repair(candidate.native())};
        if (auto r = bl_core::settings::set(*conn, kImportedKey, imported); !r)
            return std::unexpected(r.error().message());
        auto count = bl_core::Stmt::prepare(*conn,
                                            "SELECT (SELECT count(*) FROM notes), (SELECT count(*) FROM clip_entries)");
        if (!count) return std::unexpected(count.error().message());
        if (auto row = count->step(); !row || !*row)
            return std::unexpected(row ? std::string("no counts") : row.error().message());
        counts.notes = static_cast<std::size_t>(count->int64(0));
        counts.clips = static_cast<std::size_t>(count->int64(1));
        count->reset();
        if (auto r = tx->commit(); !r) return std::unexpected(r.error().message());
        // Out of the write-ahead log into the file itself, which then holds the whole database alone.
        auto mode = bl_core::Stmt::prepare(*conn, "PRAGMA journal_mode = DELETE");
        if (!mode) return std::unexpected(mode.error().message());
        if (auto row = mode->step(); !row || !*row || mode->text(0) != "delete")
            return std::unexpected(fmt::format("{} stays in its write-ahead log", working_copy.string()));
    }
    auto moved = support::fs::move_new_file(working_copy, target);
    if (!moved) return std::unexpected(moved.error().message());
    if (!*moved) return std::unexpected(fmt::format("rename {}: a file appeared in the way", target.string()));
    return counts;
}

// Every file of the clipboard's picture folder is one of its pictures.
bool any_name(const std::string&) { return true; }

// A note picture is named by the digest of its bytes; anything else in that folder (a temporary file an earlier
// release left behind) is no picture a note can show.
bool note_picture_name(const std::string& name) {
    for (std::string_view kind : {".png", ".jpg"})
        if (name.ends_with(kind) &&
            bl_notes::images::is_hash(std::string_view(name).substr(0, name.size() - kind.size())))
            return true;
    return false;
}

// A copy that a crash cut short left its temporary file ("{name}.{random}.tmp") beside the pictures. Nothing else
// writes there before the start-up is done, so whatever temporary file is there is such a leftover.
void remove_half_copies(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().filename().string().ends_with(".tmp") && fs::is_regular_file(it->symlink_status(type_ec)))
            fs::remove(it->path(), type_ec);
    }
}

// Copies the earlier pictures that are plain files with a picture's name, as long as the name is still free;
// links are never followed.
Outcome<std::size_t> copy_pictures(const fs::path& from, const fs::path& to, bool (*is_picture)(const std::string&)) {
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return 0;
    // The folder the store would make itself: copied pictures can be private.
    if (auto made = support::fs::make_private_dir(to); !made) return std::unexpected(made.error().message());
    remove_half_copies(to);
    std::size_t copied = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return std::unexpected(failed("read the type of", it->path(), ec));
        if (!fs::is_regular_file(status) || !is_picture(it->path().filename().string())) continue;
        auto done = support::fs::copy_new_file(it->path(), to / it->path().filename(), 0600);
        if (!done) return std::unexpected(done.error().message());
        if (*done) ++copied;
    }
    return copied;
}

Outcome<Imported> import_one(const fs::path& data_dir, const fs::path& candidate, bool first,
                             std::span<const bl_core::Module* const> modules) {
    if (auto made = support::fs::make_private_dir(data_dir); !made) return std::unexpected(made.error().message());
    std::error_code ec;

    const fs::path working_copy = data_dir / kWorkingCopy;
    remove_db_files(working_copy);
    if (auto r = copy_db_file(candidate / shell::kDbName, working_copy); !r) return std::unexpected(r.error());
    const fs::path wal = fs::path(candidate / shell::kDbName).concat("-wal");
    if (fs::is_regular_file(wal, ec)) {
        if (auto r = copy_db_file(wal, fs::path(working_copy).concat("-wal")); !r) return std::unexpected(r.error());
    }
    // Migrated on its own first, so an earlier schema has the columns the statements name; the earlier file itself
    // stays as it was, so this copy needs none of its own.
    if (auto migrated = bl_core::Db::open(working_copy, modules, {}, bl_core::Db::Copy::None); !migrated)
        return std::unexpected(migrated.error().message());

    auto adopted = adopt(data_dir, working_copy, candidate, modules);
    if (!adopted) return std::unexpected(adopted.error());
    auto counts = *adopted ? Outcome<Imported>(**adopted)
                           : merge_database(data_dir, working_copy, candidate, first, modules);
    if (!counts) return counts;
    remove_db_files(working_copy);

    // The notes reference their pictures by digest: a note whose picture stayed behind would lose it with the
    // folder that the marker then says may go.
    const std::pair<std::string_view, bool (*)(const std::string&)> folders[] = {
        {state::kClipboardFolder, any_name}, {state::kPictureFolder, note_picture_name}};
    for (const auto& [folder, is_picture] : folders) {
        auto images = copy_pictures(candidate / folder, data_dir / folder, is_picture);
        if (!images) return std::unexpected(images.error());
        counts->images += *images;
    }
    return counts;
}

std::string marker_text(const fs::path& data_dir, const Imported& counts) {
    return fmt::format(
        "Brimlatch copied the notes, clipboard history and settings in this folder\n"
        "into {} ({} notes, {} clipboard entries, {} images).\n"
        "This folder is no longer used; you can delete it.\n",
        data_dir.string(), counts.notes, counts.clips, counts.images);
}

}  // namespace

void remove_db_files(const fs::path& db_path) {
    std::error_code ec;
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(db_path).concat(suffix), ec);
}

namespace {

// The earlier folder of this rank that holds a database and no marker, when there is one.
std::optional<fs::path> pending(const fs::path& data_dir, std::size_t rank) {
    // A trailing separator names the same folder.
    const fs::path own = data_dir.has_filename() ? data_dir : data_dir.parent_path();
    const fs::path parent = own.parent_path();
    if (parent.empty()) return std::nullopt;
    const fs::path candidate = parent / shell::kEarlierIdentifiers[rank];
    if (candidate == own) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(candidate / shell::kDbName, ec)) return std::nullopt;
    if (fs::symlink_status(candidate / kMarkerName, ec).type() != fs::file_type::not_found) return std::nullopt;
    return candidate;
}

}  // namespace

bool any_pending(const fs::path& data_dir) {
    for (std::size_t i = 0; i < std::size(shell::kEarlierIdentifiers); ++i)
        if (pending(data_dir, i)) return true;
    return false;
}

void import_all(const fs::path& data_dir, std::span<const bl_core::Module* const> modules) {
    for (std::size_t i = 0; i < std::size(shell::kEarlierIdentifiers); ++i) {
        const auto found = pending(data_dir, i);
        if (!found) continue;
        const fs::path& candidate = *found;
        const fs::path marker = candidate / kMarkerName;

        auto counts = import_one(data_dir, candidate, i == 0, modules);
        if (!counts) {
            support::log::error(kTarget, "could not import earlier data; will retry",
                                {{"from", candidate.string()}, {"error", counts.error()}});
            continue;
        }
        support::log::info(kTarget, "imported earlier data",
                           {{"from", candidate.string()},
                            {"notes", counts->notes},
                            {"clips", counts->clips},
                            {"images", counts->images}});
        if (auto written = support::fs::write_atomically(marker, marker_text(data_dir, *counts), 0644); !written)
            support::log::warn(kTarget, "could not mark the old data folder as imported",
                               {{"error", written.error().message()}});
    }
}

}  // namespace brimlatch_lib::legacy
