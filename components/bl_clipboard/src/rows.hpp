#pragma once
// What the store's files share: the columns of a listed entry and their reading, statements with the store's
// error, and the one form of picture file name the store writes.
#include <string_view>
#include <vector>

#include "bl_clipboard/store.hpp"
#include "bl_core/sql.hpp"

namespace bl_clipboard::detail {

// Named with their table, so a join with the trigram index (which has a content column too) reads them as well.
// The preview is cut from the content in C++, which costs less than asking SQLite for a second copy of it. Of the
// thumbnail only its tag is read: the pages fetch the picture itself by its address as its row comes into view.
inline constexpr std::string_view entry_columns =
    "clip_entries.id, clip_entries.kind, clip_entries.content, clip_entries.pinned, clip_entries.source_app, "
    "clip_entries.first_copied_at, clip_entries.last_copied_at, clip_entries.copy_count, clip_entries.byte_size, "
    "clip_entries.width, clip_entries.height, "
    "CASE WHEN clip_entries.thumb IS NULL THEN NULL ELSE lower(hex(substr(clip_entries.content_hash, 1, 8))) END, "
    "clip_entries.copied_at";
// Where a row of `entry_columns` holds what a search sorts by (pinned as stored, not as a flag), and the first
// column a statement may add after them.
inline constexpr int id_column = 0, pinned_column = 3, last_copied_column = 6, entry_column_count = 13;

// The only picture file names this store writes: 32 lower-case hex digits, a dot and "png" or "jpg". A name in
// any other form (a row copied in from elsewhere, say) could point outside the folder, so it is never used.
bool is_picture_name(std::string_view name);
// A row of `entry_columns`.
ClipEntry entry_from_row(const bl_core::Stmt& row);
Result<std::vector<ClipEntry>> collect(bl_core::Stmt& stmt);
// The connection's kept statement of this text (every text here is fixed in the code).
Result<bl_core::Stmt> prepare(bl_core::Conn& conn, std::string_view sql);
Result<void> run(bl_core::Stmt& stmt);

}  // namespace bl_clipboard::detail
