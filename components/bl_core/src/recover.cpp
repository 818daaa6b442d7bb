#include "bl_core/recover.hpp"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/fs.hpp"
#include "support/log.hpp"
#include "trigram.hpp"
#include "words.hpp"

namespace bl_core {

namespace {

using Handle = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Error failed(sqlite3* db, std::string_view doing) {
    return Error::db(fmt::format("{}: {}", doing, sqlite3_errmsg(db)), sqlite3_extended_errcode(db));
}

Result<Statement> prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(failed(db, sql));
    }
    return Statement(stmt, &sqlite3_finalize);
}

Result<void> run(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(failed(db, sql));
    return {};
}

std::string name_of(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

struct Entry {
    std::string type, name, sql;
    bool without_rowid = false;
};

// The schema in the order it was made, less what the library makes by itself: the tables behind a virtual table
// and its own sqlite_ tables.
Result<std::vector<Entry>> schema_of(sqlite3* db) {
    auto stmt = prepare(db,
                        "SELECT m.type, m.name, m.sql, coalesce(t.wr, 0) FROM sqlite_master m "
                        "LEFT JOIN pragma_table_list t ON t.schema = 'main' AND t.name = m.name "
                        "WHERE m.sql IS NOT NULL AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                        "AND coalesce(t.type, '') <> 'shadow' ORDER BY m.rowid");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Entry> entries;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
        const auto text = [&](int col) {
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), col)));
        };
        entries.push_back({text(0), text(1), text(2), sqlite3_column_int(stmt->get(), 3) != 0});
    }
    if (rc != SQLITE_DONE) return std::unexpected(failed(db, "reading the schema"));
    return entries;
}

// Copies one table. A rowid table is read in rowid order; where a step fails (a damaged page, a damaged chain of
// overflow pages), the smallest rowid past the failure from which reading works again is found by seeking, first
// in growing strides, then by halving, and the copy goes on from there. Reading from the end backwards, as the
// sqlite3 tool's dump does, finds no more than that: a seek lands on any sound page at either side of the damage.
Result<void> copy_table(sqlite3* from, sqlite3* to, const Entry& table, Recovered& done) {
    auto shape = prepare(from, fmt::format("SELECT * FROM {} LIMIT 0", name_of(table.name)));
    if (!shape) return std::unexpected(shape.error());
    const int columns = sqlite3_column_count(shape->get());
    std::string marks;
    for (int i = 1; i <= columns; ++i) marks += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    auto insert = prepare(to, fmt::format("INSERT OR IGNORE INTO {} VALUES ({})", name_of(table.name), marks));
    if (!insert) return std::unexpected(insert.error());
    const int first = table.without_rowid ? 0 : 1;
    auto read = prepare(
        from, table.without_rowid
                  ? fmt::format("SELECT * FROM {}", name_of(table.name))
                  : fmt::format("SELECT _rowid_, * FROM {} WHERE _rowid_ >= ?1 ORDER BY _rowid_", name_of(table.name)));
    if (!read) return std::unexpected(read.error());
    sqlite3_stmt* r = read->get();
    sqlite3_stmt* w = insert->get();

    using Limits = std::numeric_limits<std::int64_t>;
    // Whether reading from rowid k on works (the first step gives a row or the end).
    const auto reads_from = [&](std::int64_t k) {
        sqlite3_reset(r);
        sqlite3_bind_int64(r, 1, k);
        const int rc = sqlite3_step(r);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };
    std::int64_t from_rowid = Limits::min();
    for (;;) {
        sqlite3_reset(r);
        if (!table.without_rowid) sqlite3_bind_int64(r, 1, from_rowid);
        std::int64_t last = from_rowid == Limits::min() ? Limits::min() : from_rowid - 1;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(r)) == SQLITE_ROW) {
            for (int i = 0; i < columns; ++i) sqlite3_bind_value(w, i + 1, sqlite3_column_value(r, i + first));
            const int written = sqlite3_step(w);
            sqlite3_reset(w);
            if (written != SQLITE_DONE) return std::unexpected(failed(to, fmt::format("copying into {}", table.name)));
            ++done.rows;
            if (!table.without_rowid) last = sqlite3_column_int64(r, 0);
        }
        if (rc == SQLITE_DONE) return {};
        ++done.skipped;
        support::log::warn("bl_core::recover", "stepped over rows that do not read",
                           {{"table", table.name}, {"after", last}, {"error", sqlite3_errmsg(from)}});
        if (table.without_rowid || last == Limits::max()) return {};
        // bad: a rowid from which reading fails; good: one from which it works, found by growing strides.
        std::int64_t bad = last + 1;
        std::int64_t stride = 1;
        std::int64_t good = 0;
        for (;;) {
            if (bad > Limits::max() - stride) return {};  // nothing past the damage reads
            good = bad + stride;
            if (reads_from(good)) break;
            bad = good;
            stride = stride > Limits::max() / 2 ? Limits::max() : stride * 2;
        }
        while (good - bad > 1) {
            const std::int64_t mid = bad + (good - bad) / 2;
            (reads_from(mid) ? good : bad) = mid;
        }
        from_rowid = good;
    }
}

}  // namespace

Result<Recovered> recover(const std::filesystem::path& damaged, const std::filesystem::path& fresh) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(damaged.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Handle from(raw, &sqlite3_close_v2);
    if (rc != SQLITE_OK)
        return std::unexpected(Error::db(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), rc));
    // Left as it was found, its write-ahead log included.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    auto schema = schema_of(raw);
    if (!schema) return std::unexpected(schema.error());

    if (auto made = support::fs::make_private_file(fresh); !made)
        return std::unexpected(
            Error::db(fmt::format("{}: {}", fresh.native(), made.error().message()), SQLITE_CANTOPEN));
    raw = nullptr;
    rc = sqlite3_open_v2(fresh.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Handle to(raw, &sqlite3_close_v2);
    const auto copied = [&]() -> Result<Recovered> {
        if (rc != SQLITE_OK) return std::unexpected(failed(raw, "opening the new file"));
        if (auto r = register_trigram_tokenizer(raw); !r) return std::unexpected(r.error());
        if (auto r = register_words_tokenizer(raw); !r) return std::unexpected(r.error());
        if (auto r = run(raw, "BEGIN"); !r) return std::unexpected(r.error());
        // Tables and their indexes first; triggers and views once the rows are in, so that copying fires nothing.
        for (const auto& e : *schema)
            if (e.type == "table" || e.type == "index")
                if (auto r = run(raw, e.sql); !r) return std::unexpected(r.error());
        Recovered done;
        for (const auto& e : *schema)
            if (e.type == "table" && !e.sql.starts_with("CREATE VIRTUAL"))
                if (auto r = copy_table(from.get(), raw, e, done); !r) return std::unexpected(r.error());
        for (const auto& e : *schema) {
            if (e.type == "trigger" || e.type == "view")
                if (auto r = run(raw, e.sql); !r) return std::unexpected(r.error());
            // Our full-text indexes read their text from a table of ours, so they are made again from it.
            if (e.type == "table" && e.sql.starts_with("CREATE VIRTUAL") && e.sql.find("fts5") != std::string::npos)
                if (auto r = run(raw, fmt::format("INSERT INTO {0} ({0}) VALUES ('rebuild')", name_of(e.name))); !r)
                    return std::unexpected(r.error());
        }
        if (auto r = run(raw, "COMMIT"); !r) return std::unexpected(r.error());
        return done;
    }();
    to.reset();
    if (!copied) {
        std::error_code ignored;
        std::filesystem::remove(fresh, ignored);
        std::filesystem::remove(fresh.native() + "-journal", ignored);
        return copied;
    }
    support::log::info("bl_core::recover", "copied what reads into a new file",
                       {{"rows", copied->rows}, {"skipped", copied->skipped}, {"path", fresh.native()}});
    return copied;
}

}  // namespace bl_core
