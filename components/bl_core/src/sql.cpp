/*
 * Wraps SQLite statements and transactions so that failures come back as Result values and
 * resources are released by destructors. A Stmt is prepared, bound, stepped and then read column
 * by column; bind calls chain, and the first one to fail is remembered and reported by step(). A
 * cached statement goes back to its connection's cache when the Stmt dies, others are finalized.
 * Tx opens a transaction that its destructor rolls back unless commit() succeeded.
 */
#include "bl_core/sql.hpp"

#include <sqlite3.h>

namespace bl_core {

Result<Stmt> Stmt::prepare(Conn& conn, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(conn.failure(rc, sqlite3_errmsg(conn.raw())));
    }
    return Stmt(conn, stmt);
}

Result<Stmt> Stmt::cached(Conn& conn, std::string_view sql) {
    StmtCache& cache = conn.statements();
    // An idle statement for the same SQL skips the parse. Either way the Stmt gets the cache as
    // its home, which decides how release() disposes of it.
    if (sqlite3_stmt* idle = cache.take(sql)) return Stmt(conn, idle, &cache);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(conn.failure(rc, sqlite3_errmsg(conn.raw())));
    }
    return Stmt(conn, stmt, &cache);
}

Stmt::Stmt(Stmt&& other) noexcept
    : owner_(other.owner_), db_(other.db_), stmt_(other.stmt_), home_(other.home_), bind_error_(other.bind_error_) {
    // A null stmt_ marks the moved-from object as owning nothing, so the statement is released
    // once.
    other.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
    if (this != &other) {
        // The statement held so far has to go before its pointer and home are overwritten; the
        // self check above keeps an object from releasing what it is about to keep.
        release();
        owner_ = other.owner_;
        db_ = other.db_;
        stmt_ = other.stmt_;
        home_ = other.home_;
        bind_error_ = other.bind_error_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
    if (stmt_ == nullptr) return;
    if (home_ != nullptr) home_->give_back(stmt_);
    else sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

void Stmt::note_bind(int rc) {
    // Keeps the first failure, since later binds may succeed and hide it.
    if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may die before step(). A
    // view whose data pointer is null binds NULL, not an empty string.
    note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Stmt& Stmt::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Stmt& Stmt::bind(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : bind(index, nullptr);
}

Stmt& Stmt::bind(int index, std::optional<std::string_view> value) {
    return value ? bind(index, *value) : bind(index, nullptr);
}

Stmt& Stmt::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

// True means a row is ready to read, false that the statement has finished. A failed bind stops it
// before SQLite runs the statement with a parameter missing.
Result<bool> Stmt::step() {
    if (bind_error_ != SQLITE_OK) return std::unexpected(Error::db(sqlite3_errstr(bind_error_)));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(owner_->failure(db_, rc, sqlite3_errmsg(db_)));
}

// Steps to the end and drops any rows, so a statement that returns some still completes.
Result<void> Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

// sqlite3_reset keeps the bound values, hence the separate clearing; a bind error left in place
// would make the next step() fail too.
void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = SQLITE_OK;
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }
int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::string Stmt::text(int col) const { return std::string(text_view(col)); }

// The view points into SQLite's own memory and lasts until the next step, reset or release, or a
// conversion of the same column; text() copies it. The byte count is asked for after the text,
// because fetching the text may convert the value and change its length.
std::string_view Stmt::text_view(int col) const {
    auto p = sqlite3_column_text(stmt_, col);
    if (p == nullptr) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<std::int64_t> Stmt::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

std::vector<std::uint8_t> Stmt::blob(int col) const {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back
    // empty.
    if (p == nullptr) return {};
    return {p, p + n};
}

Result<void> exec(Conn& conn, std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(conn.raw(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    // The message is allocated by SQLite and was copied into `what` above.
    sqlite3_free(message);
    return std::unexpected(conn.failure(rc, std::move(what)));
}

std::string last_error(Conn& conn) { return sqlite3_errmsg(conn.raw()); }

std::int64_t changes(Conn& conn) { return sqlite3_changes64(conn.raw()); }

Result<Tx> Tx::begin(Conn& conn, std::string_view kind) {
    std::string sql = "BEGIN ";
    // The kind becomes part of the SQL itself: "IMMEDIATE" gives "BEGIN IMMEDIATE".
    sql += kind;
    if (auto r = exec(conn, sql); !r) return std::unexpected(r.error());
    return Tx(conn);
}

Tx::~Tx() {
    // Autocommit is on again when SQLite has already ended the transaction, as some errors make it
    // do; there is then nothing to roll back.
    if (conn_ != nullptr && sqlite3_get_autocommit(conn_->raw()) == 0)
        sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Tx::commit() {
    auto r = exec(*conn_, "COMMIT");
    // A failed COMMIT keeps conn_, so the destructor still rolls back. After a successful one
    // conn_ is null and commit() must not be called again.
    if (!r) return r;
    conn_ = nullptr;
    return {};
}

}  // namespace bl_core
