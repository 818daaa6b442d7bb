#include "bl_core/db.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <vector>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bl_core/check.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/sql.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "trigram.hpp"
#include "words.hpp"

namespace bl_core {

namespace {

constexpr Migration core_migrations[] = {
    {1, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"},
};

constexpr const char* schema_migrations_sql =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "module TEXT NOT NULL, version INTEGER NOT NULL, applied_at INTEGER NOT NULL,\n"
    "PRIMARY KEY (module, version));";

void roll_back(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> run_batch(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(Error::db(std::move(what), rc));
}

// Another program's SQLite file at our path must not be adopted: one that holds tables but not our record of
// migrations is refused before anything (the journal mode, a table of ours) is written to it. A damaged file or
// one that is no database fails here too, with the library's own words.
Result<void> refuse_foreign(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        std::string what = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return std::unexpected(Error::db(std::move(what), rc));
    }
    const auto tables = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (tables == 0) return {};
    // Ours has these three columns; a table of the same name made by another tool has others.
    rc = sqlite3_prepare_v2(db, "SELECT module, version, applied_at FROM schema_migrations LIMIT 0", -1, &stmt,
                            nullptr);
    sqlite3_finalize(stmt);
    if (rc == SQLITE_OK) return {};
    return std::unexpected(Error::db("the file holds another program's tables", SQLITE_NOTADB));
}

// The highest version of the module recorded in the file, 0 for none.
Result<std::uint32_t> applied_version(sqlite3* db, std::string_view module_id) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations WHERE module = ?1", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return std::unexpected(Error::db(sqlite3_errmsg(db), sqlite3_extended_errcode(db)));
    sqlite3_bind_text(stmt, 1, module_id.data(), static_cast<int>(module_id.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        std::string what = sqlite3_errmsg(db);
        const int code = sqlite3_extended_errcode(db);
        sqlite3_finalize(stmt);
        return std::unexpected(Error::db(std::move(what), code));
    }
    auto v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (v < 0 || v > UINT32_MAX) return std::unexpected(Error::db("stored migration version out of range"));
    return static_cast<std::uint32_t>(v);
}

Result<void> migrate(sqlite3* db, const Module& module) {
    if (auto r = run_batch(db, schema_migrations_sql); !r) return r;
    auto applied = applied_version(db, module.id());
    if (!applied) return std::unexpected(applied.error());
    const std::uint32_t current = *applied;

    for (const auto& m : module.migrations()) {
        if (m.version <= current) continue;
        if (auto r = run_batch(db, "BEGIN DEFERRED"); !r) return r;
        if (auto r = run_batch(db, std::string(m.sql)); !r) {
            roll_back(db);
            return std::unexpected(Error::migration(module.id(), m.version, r.error().detail, r.error().code));
        }
        // The library here predates unixepoch('subsec'), so the commit time comes from our own clock.
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(
            db, "INSERT INTO schema_migrations (module, version, applied_at) VALUES (?1, ?2, ?3)", -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            auto id = module.id();
            sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 2, m.version);
            sqlite3_bind_int64(stmt, 3, now_ms());
            rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        }
        if (rc != SQLITE_OK) {
            std::string what = sqlite3_errmsg(db);
            const int code = sqlite3_errcode(db);
            sqlite3_finalize(stmt);
            roll_back(db);
            return std::unexpected(Error::db(std::move(what), code));
        }
        sqlite3_finalize(stmt);
        auto committed = run_batch(db, "COMMIT");
        roll_back(db);
        if (!committed) return committed;
        support::log::info("bl_core::db", "applied migration", {{"module", module.id()}, {"version", m.version}});
    }
    return {};
}

bool damage(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// SQLite's quick check, stopped at the first fault: a sound file costs one read of it. A verdict other than "ok"
// fails with SQLITE_CORRUPT.
Result<void> quick_check(sqlite3* handle) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    std::string verdict = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                                           : sqlite3_errmsg(handle);
    if (rc != SQLITE_ROW) rc = sqlite3_extended_errcode(handle);
    sqlite3_finalize(stmt);
    if (rc == SQLITE_ROW && verdict == "ok") return {};
    if (rc == SQLITE_ROW) rc = SQLITE_CORRUPT;
    return std::unexpected(Error::db(fmt::format("the file fails its check: {}", verdict), rc));
}

// A file that already records migrations of ours: a fresh or empty one has nothing to keep.
bool ours_with_data(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    const bool ours = sqlite3_prepare_v2(db, "SELECT 1 FROM schema_migrations LIMIT 0", -1, &stmt, nullptr) ==
                      SQLITE_OK;
    sqlite3_finalize(stmt);
    return ours;
}

bool has_pending(sqlite3* db, const Module& module) {
    auto applied = applied_version(db, module.id());
    if (!applied) return true;  // the migration itself meets and reports the fault
    for (const auto& m : module.migrations())
        if (m.version > *applied) return true;
    return false;
}

// How many copies made before a migration are kept beside the file.
constexpr std::size_t kCopiesKept = 2;

// Before a migration changes a file that already holds the user's data, a whole copy of it goes beside it as
// NAME.before-migration-N (N the steps recorded in it, 0600, a file of its own without a log), so a step that
// fails or meets damage leaves what the user had. Only the newest copies are kept.
Result<void> keep_copy(sqlite3* db, const std::filesystem::path& path) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t steps = 0;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM schema_migrations", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        steps = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    const std::string prefix = path.filename().native() + ".before-migration-";
    const auto copy = path.parent_path() / fmt::format("{}{}", prefix, steps);
    if (auto made = support::fs::make_private_file(copy); !made)
        return std::unexpected(
            Error::db(fmt::format("{}: {}", copy.native(), made.error().message()), SQLITE_CANTOPEN));
    sqlite3* target = nullptr;
    int rc = sqlite3_open_v2(copy.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(target, &sqlite3_close_v2);
    if (rc == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", db, "main");
        if (backup == nullptr) {
            rc = sqlite3_extended_errcode(target);
        } else {
            rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            rc = rc == SQLITE_DONE ? sqlite3_extended_errcode(target) : rc;
        }
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(target, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::string what = fmt::format("copy before migrating, {}: {}", copy.native(),
                                       target != nullptr ? sqlite3_errmsg(target) : sqlite3_errstr(rc));
        owned.reset();
        std::error_code ignored;
        std::filesystem::remove(copy, ignored);
        return std::unexpected(Error::db(std::move(what), rc));
    }
    owned.reset();

    std::vector<std::pair<std::int64_t, std::filesystem::path>> copies;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        const std::string name = entry.path().filename().native();
        if (!name.starts_with(prefix)) continue;
        const std::string number = name.substr(prefix.size());
        std::int64_t n = 0;
        const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (err == std::errc{} && end == number.data() + number.size()) copies.emplace_back(n, entry.path());
    }
    std::ranges::sort(copies, std::greater{});
    for (std::size_t i = kCopiesKept; i < copies.size(); ++i) std::filesystem::remove(copies[i].second, ec);
    support::log::info("bl_core::db", "kept a copy before migrating", {{"path", copy.native()}});
    return {};
}

}  // namespace

std::span<const Migration> Core::migrations() const { return core_migrations; }

sqlite3_stmt* StmtCache::take(std::string_view sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
}

void StmtCache::give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (idle_.size() >= capacity) {
        sqlite3_finalize(stmt);
        return;
    }
    idle_.emplace(sqlite3_sql(stmt), stmt);
}

void StmtCache::clear() {
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
}

StmtCache& Conn::statements() const { return reader_ ? db_->read_statements_ : db_->statements_; }

Error Conn::failure(int rc, std::string what) const { return db_->failure(handle_, rc, std::move(what)); }

Conn::Conn(Db& db, std::unique_lock<std::timed_mutex> lock, bool reader)
    : db_(&db),
      lock_(std::move(lock)),
      handle_(reader ? db.reader_ : db.handle_),
      reader_(reader),
      uncaught_at_start_(std::uncaught_exceptions()) {}

Conn::Conn(Conn&& other) noexcept
    : db_(other.db_),
      lock_(std::move(other.lock_)),
      handle_(other.handle_),
      reader_(other.reader_),
      uncaught_at_start_(other.uncaught_at_start_) {
    other.db_ = nullptr;
}

Conn::~Conn() {
    if (db_ == nullptr || !lock_.owns_lock()) return;
    // Unwinding through a holder means an operation stopped half-way; nobody may trust the connection again.
    if (std::uncaught_exceptions() > uncaught_at_start_) (reader_ ? db_->read_poisoned_ : db_->poisoned_) = true;
    if (!reader_) db_->file_busy_ = false;
}

namespace {

int on_progress(void* tick) {
    (*static_cast<const Db::MigrationTick*>(tick))();
    return 0;
}

}  // namespace

Result<std::unique_ptr<Db>> Db::open(const std::filesystem::path& path, std::span<const Module* const> modules,
                                     MigrationTick tick, Copy copy) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) return std::unexpected(Error::db("path contains an interior nul byte"));
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(native.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string what = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close(handle);
        return std::unexpected(Error::db(std::move(what), rc));
    }
    // Named as the caller named it, a link the user made included, so that the files kept beside it are found by
    // the same name before it is opened; none for a database in memory.
    const char* file = sqlite3_db_filename(handle, "main");
    auto db = init(handle, file != nullptr && *file != '\0' ? path : std::filesystem::path(),
                   copy == Copy::BeforeMigrating, modules, tick);
    if (!db) return db;
    // Only a file in WAL mode lets a reader go on beside a writer; a reader that cannot be had leaves read() to
    // the one connection.
    if (sqlite3_db_readonly(handle, "main") == 0 && path != ":memory:") {
        sqlite3* reader = nullptr;
        if (sqlite3_open_v2(native.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK &&
            run_batch(reader, "PRAGMA query_only = 1") && register_trigram_tokenizer(reader) &&
            register_words_tokenizer(reader)) {
            sqlite3_busy_timeout(reader, 3000);
            (*db)->reader_ = reader;
        } else {
            sqlite3_close_v2(reader);
        }
    }
    return db;
}

Result<void> Db::look(const std::filesystem::path& path, Check when) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Closed as it was found: the last connection to go would otherwise move the write-ahead log into the file.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(handle, &sqlite3_close_v2);
    if (rc != SQLITE_OK)
        return std::unexpected(Error::db(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc), rc));
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(handle, 3000);
    if (auto r = refuse_foreign(handle); !r) return r;
    if (when == Check::WhenDue && !check::due(path, now_ms())) return {};
    support::log::info("bl_core::db", "checking the database file", {{"path", path.native()}});
    auto verdict = quick_check(handle);
    if (verdict) check::passed(path, now_ms());
    else if (damage(verdict.error().code)) check::mark_damaged(path);
    return verdict;
}

Result<void> Db::check(const std::function<bool()>& stop) {
    if (path_.empty()) return {};
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(handle, &sqlite3_close_v2);
    if (rc != SQLITE_OK)
        return std::unexpected(Error::db(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc), rc));
    sqlite3_busy_timeout(handle, 3000);
    // Asked every few thousand steps of the check, a few hundred times a second.
    sqlite3_progress_handler(
        handle, 4096, [](void* ask) { return (*static_cast<const std::function<bool()>*>(ask))() ? 1 : 0; },
        const_cast<std::function<bool()>*>(&stop));
    auto verdict = quick_check(handle);
    if (verdict) {
        check::passed(path_, now_ms());
        return verdict;
    }
    if (!damage(verdict.error().code)) return verdict;
    return std::unexpected(failure(handle, verdict.error().code, std::move(verdict.error().detail)));
}

Result<std::unique_ptr<Db>> Db::init(sqlite3* handle, std::filesystem::path path, bool copy,
                                     std::span<const Module* const> modules, const MigrationTick& tick) {
    // Owned from here, so every failure below closes the connection.
    std::unique_ptr<Db> db(new Db(handle, std::move(path)));
    // The busy time-out of 3000 ms, kept by our own handler so that one thread can be spared the wait. It comes
    // first: the look at the file below may already meet another process's lock.
    sqlite3_busy_handler(handle, &Db::on_busy, db.get());
    if (auto r = refuse_foreign(handle); !r) return std::unexpected(r.error());
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
        if (auto r = run_batch(handle, pragma); !r) return std::unexpected(r.error());
    }
    // The log file otherwise keeps the size of the largest transaction (an hourly retention pass) for as long as
    // the program runs; with a limit, the next write after a checkpoint gives that space back.
    if (auto r = run_batch(handle, fmt::format("PRAGMA journal_size_limit = {}", kWalSizeLimit)); !r)
        return std::unexpected(r.error());
    if (auto r = register_trigram_tokenizer(handle); !r) return std::unexpected(r.error());
    if (auto r = register_words_tokenizer(handle); !r) return std::unexpected(r.error());

    Core core;
    if (copy && !db->path_.empty() && ours_with_data(handle) &&
        (has_pending(handle, core) ||
         std::ranges::any_of(modules, [&](const Module* m) { return has_pending(handle, *m); }))) {
        if (auto r = keep_copy(handle, db->path_); !r) return std::unexpected(r.error());
    }
    if (auto r = migrate(handle, core); !r) return std::unexpected(r.error());
    // An index rebuilt by a step runs a few statements for each of its rows, so ticks come every few dozen rows.
    if (tick) sqlite3_progress_handler(handle, 1000, on_progress, const_cast<MigrationTick*>(&tick));
    Result<void> migrated;
    for (const Module* m : modules) {
        if (migrated = migrate(handle, *m); !migrated) break;
    }
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    if (!migrated) return std::unexpected(migrated.error());
    return db;
}

Error Db::failure(sqlite3* handle, int rc, std::string what) {
    const int primary = rc & 0xff;
    if (damaged_ && primary == SQLITE_READONLY && handle == handle_)
        return Error::db("the database file is damaged: Brimlatch writes nothing more into it until it is recovered",
                         SQLITE_CORRUPT);
    if (damage(primary)) {
        // The writer stops now when it is the one that met the damage; otherwise its next holder stops it.
        if (handle == handle_) stop_writing();
        if (!damaged_.exchange(true)) {
            support::log::error("bl_core::db", "the database file is damaged: writing stopped", {{"error", what}});
            // Whatever happens to this process now, the next start checks the file and offers its recovery.
            if (!path_.empty()) check::mark_damaged(path_);
            if (damage_seen_) damage_seen_(Error::db(what, rc));
        }
    }
    return Error::db(std::move(what), rc);
}

void Db::stop_writing() {
    if (writes_stopped_) return;
    // Reads still answer for what can be read; anything that would write fails with SQLITE_READONLY.
    writes_stopped_ = sqlite3_exec(handle_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

int Db::on_busy(void* self, int count) {
    auto* db = static_cast<Db*>(self);
    if (db->stop_waiting_ || std::this_thread::get_id() == db->impatient_.load()) return 0;
    db->file_busy_ = true;
    // The library's own steps of waiting, up to the same 3000 ms in all.
    static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int totals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    constexpr int steps = static_cast<int>(std::size(delays));
    constexpr int timeout_ms = 3000;
    int delay = count < steps ? delays[count] : delays[steps - 1];
    const int prior = count < steps ? totals[count] : totals[steps - 1] + delay * (count - (steps - 1));
    if (prior + delay > timeout_ms) delay = timeout_ms - prior;
    if (delay <= 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return 1;
}

Db::~Db() {
    read_statements_.clear();
    sqlite3_close_v2(reader_);
    statements_.clear();
    sqlite3_close_v2(handle_);
}

Result<Conn> Db::read() {
    std::unique_lock lock(read_mutex_);
    if (reader_ == nullptr) {
        lock.unlock();
        return conn();
    }
    if (read_poisoned_) return std::unexpected(Error::poisoned());
    return Conn(*this, std::move(lock), true);
}

Result<Conn> Db::conn() {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (std::this_thread::get_id() != impatient_.load()) {
        lock.lock();
    } else {
        // A holder busy with its own work is waited for; one that waits for another process is not.
        while (!lock.try_lock_for(std::chrono::milliseconds(5)))
            if (file_busy_) return std::unexpected(Error::db(sqlite3_errstr(SQLITE_BUSY), SQLITE_BUSY));
    }
    if (poisoned_) return std::unexpected(Error::poisoned());
    if (handle_ == nullptr) return std::unexpected(Error::closed());
    if (damaged_) stop_writing();
    return Conn(*this, std::move(lock), false);
}

bool Db::close(std::chrono::steady_clock::time_point deadline) {
    // The mutex has no timed wait; a holder lets go after one operation, so asking again soon is cheap.
    std::unique_lock lock(mutex_, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)lock.try_lock();
    }
    std::unique_lock reading(read_mutex_, std::try_to_lock);
    while (!reading.owns_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)reading.try_lock();
    }
    // Once closed, read() falls through to conn(), which says so.
    read_statements_.clear();
    sqlite3_close_v2(reader_);
    reader_ = nullptr;
    statements_.clear();
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    return true;
}

}  // namespace bl_core
