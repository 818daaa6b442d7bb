#pragma once
// Prepared statements and transactions on a borrowed connection. Every component's SQL goes through these,
// with values bound as parameters, never spliced into the text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bl_core/db.hpp"

struct sqlite3_stmt;

namespace bl_core {

class Stmt {
public:
    // Prepares the first statement of sql, finalized when this Stmt ends: for a text run once (a pragma, an
    // attach, a statement sized to its batch).
    static Result<Stmt> prepare(Conn& conn, std::string_view sql);
    // Lends the connection's prepared statement of this one-statement text, preparing it on first use; it is
    // reset and kept again when this Stmt ends, which must be before the connection is given back. The way a
    // store runs its fixed statements: preparing one costs more than running it on a small table.
    static Result<Stmt> cached(Conn& conn, std::string_view sql);

    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&& other) noexcept;
    ~Stmt();

    // Parameters are numbered from 1. A failed bind is reported by the next step().
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, double value);
    Stmt& bind(int index, std::nullptr_t);
    Stmt& bind(int index, std::optional<std::int64_t> value);
    Stmt& bind(int index, std::optional<std::string_view> value);
    Stmt& bind_blob(int index, std::span<const std::uint8_t> bytes);

    // true: a row is ready; false: the statement is done.
    Result<bool> step();
    // Steps until done (for statements without rows).
    Result<void> run();
    // Rewinds for another run with new bindings.
    void reset();

    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    // The text where the library holds it, valid until the statement steps, resets or ends.
    std::string_view text_view(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_int64(int col) const;
    std::vector<std::uint8_t> blob(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...

private:
    Stmt(const Conn& conn, sqlite3_stmt* stmt, StmtCache* home = nullptr)
        : owner_(conn.owner()), db_(conn.raw()), stmt_(stmt), home_(home) {}
    void note_bind(int rc);
    void release();

    Db* owner_ = nullptr;  // outlives the statement, where the Conn lent to it may be moved
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    StmtCache* home_ = nullptr;  // where a lent statement goes back to; null when this Stmt owns it
    int bind_error_ = 0;
};

// Runs a batch of statements separated by semicolons.
Result<void> exec(Conn& conn, std::string_view sql);
// The library's current message for this connection.
std::string last_error(Conn& conn);
// Rows changed by the last statement.
std::int64_t changes(Conn& conn);

// A transaction that rolls back unless committed.
class Tx {
public:
    static Result<Tx> begin(Conn& conn, std::string_view kind = "IMMEDIATE");
    Tx(Tx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Tx& operator=(Tx&&) = delete;
    ~Tx();
    Result<void> commit();

private:
    explicit Tx(Conn& conn) : conn_(&conn) {}
    Conn* conn_;
};

}  // namespace bl_core
