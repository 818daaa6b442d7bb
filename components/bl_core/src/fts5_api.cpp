/*
 * Gets the FTS5 interface of a connection by running a SELECT that writes it through a bound
 * pointer.
 */
#include "fts5_api.hpp"

namespace bl_core {

Result<fts5_api*> fts5_api_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
        return std::unexpected(Error::db(sqlite3_errmsg(db)));
    // With another type string FTS5 would leave api null.
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (api == nullptr) return std::unexpected(Error::db("the library has no FTS5"));
    return api;
}

}  // namespace bl_core
