// Removing entries with their pictures: by hand, and the retention sweep with its clean-up of files no row names.
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "bl_clipboard/store.hpp"
#include "rows.hpp"
#include "support/glib.hpp"

namespace bl_clipboard {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Deletes the rows that match `condition`, then their picture files, and returns the number of
// rows. The condition is pasted into both statements, so it must be fixed text from this code,
// with its one value, if any, as ?1.
Result<std::uint64_t> delete_where(bl_core::Conn& conn, const fs::path& blob_dir, std::string_view condition,
                                   std::optional<std::int64_t> param) {
    auto select = prepare(conn,
                          fmt::format("SELECT blob FROM clip_entries WHERE blob IS NOT NULL AND ({})", condition));
    if (!select) return std::unexpected(select.error());
    if (param) select->bind(1, *param);
    // The names are read before the DELETE, since afterwards no row is left to tell them.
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
    // Files go after their rows: a removal that fails leaves a file no row names, which
    // remove_orphans takes later, while the other order could leave a row without its picture.
    for (const auto& name : names) {
        if (!is_picture_name(name)) continue;
        std::error_code ec;
        fs::remove(blob_dir / name, ec);
    }
    return removed;
}

}  // namespace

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
    // Strictly older: an entry last copied exactly max_age_ms ago stays.
    auto aged = delete_where(conn, blob_dir, "pinned = 0 AND last_copied_at < ?1", now - limits.max_age_ms);
    if (!aged) return std::unexpected(aged.error());
    // Keeps the newest max_entries unpinned rows; pinned ones are neither counted nor removed.
    auto counted = delete_where(conn, blob_dir,
                                "pinned = 0 AND id NOT IN (SELECT id FROM clip_entries WHERE pinned = 0 "
                                "ORDER BY last_copied_at DESC LIMIT ?1)",
                                static_cast<std::int64_t>(limits.max_entries));
    if (!counted) return std::unexpected(counted.error());
    std::uint64_t removed = *aged + *counted;

    // Ids are gathered first and deleted once the reading statement is gone. The total runs from
    // the newest picture down and never shrinks: with a budget of 100 and sizes 60, 30, 20 and 5
    // it reads 60, 90, 110 and 115, so the last two go.
    std::vector<std::int64_t> over_budget;
    {
        auto images = prepare(conn,
                              "SELECT id, byte_size FROM clip_entries WHERE kind = 'image' AND pinned = 0 "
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
    // Without the lock a picture may be between its file and its row and would look like an
    // orphan, so the clean-up is left to a later prune.
    if (auto sweeping = writes.sweeping(); sweeping.owns_lock())
        if (auto r = remove_orphans(conn, blob_dir); !r) return std::unexpected(r.error());
    return removed;
}

Result<void> remove_orphans(bl_core::Conn& conn, const fs::path& blob_dir) {
    std::error_code ec;
    fs::directory_iterator it(blob_dir, ec);
    // A folder that cannot be opened, such as one not made yet, is no error.
    if (ec) return {};
    auto named = prepare(conn, "SELECT 1 FROM clip_entries WHERE blob = ?1");
    if (!named) return std::unexpected(named.error());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto raw = it->path().filename().string();
        // A file name may hold any bytes, while SQLite expects text in UTF-8; the names this store
        // writes are ASCII and pass unchanged.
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

}  // namespace bl_clipboard
