#pragma once
// What the store's files share: the columns of a listed entry and their reading, statements with the store's
// error, and the one form of picture file name the store writes.
#include <string_view>
#include <vector>

#include "bl_clipboard/store.hpp"
#include "bl_core/sql.hpp"

namespace bl_clipboard::imp {

inline constexpr std::string_view entry_columns =
    "id, kind, CASE kind WHEN 'files' THEN content ELSE substr(content, 1, 400) END, "
    "length(content), pinned, source_app, first_copied_at, last_copied_at, copy_count, "
    "byte_size, width, height, thumb";

// The only picture file names this store writes: 32 lower-case hex digits, a dot and "png" or "jpg". A name in
// any other form (a row copied in from elsewhere, say) could point outside the folder, so it is never used.
bool is_picture_name(std::string_view name);
// A row of `entry_columns`.
ClipEntry entry_from_row(const bl_core::Stmt& row);
Result<std::vector<ClipEntry>> collect(bl_core::Stmt& stmt);
Result<bl_core::Stmt> prepare(bl_core::Conn& conn, std::string_view sql);
Result<void> run(bl_core::Stmt& stmt);

}  // namespace bl_clipboard::imp
