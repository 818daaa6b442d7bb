/*
 * Keeps settings as text rows, one per key, through cached statements, and makes a device id when
 * one is asked for and none is stored. Failures travel up in the Result; an absent key is no
 * failure but a success holding an empty optional.
 */
#include "bl_core/settings.hpp"

#include <sqlite3.h>

#include "bl_core/ids.hpp"
#include "bl_core/sql.hpp"
#include "support/log.hpp"

namespace bl_core::settings {

void detail::log_unread(std::string_view key, const Error& error) {
    support::log::warn("bl_core::settings", "unreadable setting; using its default",
                       {{"key", key}, {"error", error.message()}});
}

Result<std::optional<std::string>> get_raw(Conn& conn, std::string_view key) {
    auto stmt = Stmt::cached(conn, "SELECT value FROM settings WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    // SQLite would turn a number into text without complaint, so the type is checked before text()
    // can convert it.
    if (stmt->column_type(0) != SQLITE_TEXT) return std::unexpected(Error::db("stored setting is not text"));
    return std::optional<std::string>(stmt->text(0));
}

Result<void> set_raw(Conn& conn, std::string_view key, std::string_view json_text) {
    auto stmt = Stmt::cached(conn,
                             "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                             "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key).bind(2, json_text);
    return stmt->run();
}

Result<std::string> device_id(Conn& conn) {
    auto current = get<std::string>(conn, "device_id");
    if (!current) return std::unexpected(current.error());
    // Only an absent id leads to a new one: an error has already returned above, so a failed read
    // does not overwrite the stored id.
    if (*current) return std::move(**current);
    return replace_device_id(conn);
}

Result<std::string> replace_device_id(Conn& conn) {
    std::string id = ids::new_id();
    // The new id is returned only once it is stored.
    if (auto w = set<std::string>(conn, "device_id", id); !w) return std::unexpected(w.error());
    return id;
}

}  // namespace bl_core::settings
