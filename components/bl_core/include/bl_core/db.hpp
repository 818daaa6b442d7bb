#pragma once
// The one SQLite database of the program: one connection behind a mutex, lent out for one operation at a time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "bl_core/error.hpp"
#include "bl_core/module.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace bl_core {

class Db;
class Stmt;

// Prepared statements of the connection kept for reuse (`Stmt::cached`), found by their SQL text. Only the
// holder of the connection touches it.
class StmtCache {
public:
    StmtCache() = default;
    StmtCache(const StmtCache&) = delete;
    StmtCache& operator=(const StmtCache&) = delete;
    ~StmtCache() { clear(); }

    // An idle statement of this text, or nullptr when none is idle.
    sqlite3_stmt* take(std::string_view sql);
    // Resets the statement and keeps it, or finalizes it when the cache is full.
    void give_back(sqlite3_stmt* stmt);
    void clear();

private:
    // Statement texts are fixed in the code, so this is only a guard against a caller that builds them.
    static constexpr std::size_t capacity = 64;
    std::multimap<std::string, sqlite3_stmt*, std::less<>> idle_;
};

// Exclusive use of the connection while it lives. When an exception leaves the scope that holds it, the
// database is marked poisoned for good: the connection may be half-way through an operation.
class Conn {
public:
    Conn(Conn&& other) noexcept;
    Conn& operator=(Conn&&) = delete;
    ~Conn();

    sqlite3* raw() const { return handle_; }
    StmtCache& statements() const;
    // The error of a statement of this connection that answered rc; a damaged file found here is noted.
    Error failure(int rc, std::string what) const;
    Db* owner() const { return db_; }

private:
    friend class Db;
    Conn(Db& db, std::unique_lock<std::timed_mutex> lock, bool reader);

    Db* db_;
    std::unique_lock<std::timed_mutex> lock_;
    sqlite3* handle_;
    bool reader_;
    int uncaught_at_start_;
};

// The core module: the settings table.
class Core final : public Module {
public:
    std::string_view id() const override { return "core"; }
    std::span<const Migration> migrations() const override;
};

class Db {
public:
    // The most bytes the write-ahead log keeps on disk once a checkpoint has emptied it.
    static constexpr std::int64_t kWalSizeLimit = 4 << 20;

    // Called now and then while a schema step runs, on the opening thread: a step that rebuilds an index of many
    // rows takes seconds, which a caller with a screen can show.
    using MigrationTick = std::function<void()>;

    // Opens (or creates) the file, sets the pragmas and migrates Core, then each module in list order. A file that
    // holds tables but no migration record of ours belongs to another program: it is refused as it is, unchanged.
    // Before a migration changes a file of ours, a whole copy goes beside it as NAME.before-migration-N (N the
    // steps it records; the newest two are kept); when that copy cannot be made, nothing is migrated.
    // None for a file that is itself a copy of one kept elsewhere.
    enum class Copy { BeforeMigrating, None };
    static Result<std::unique_ptr<Db>> open(const std::filesystem::path& path, std::span<const Module* const> modules,
                                            MigrationTick tick = {}, Copy copy = Copy::BeforeMigrating);

    // Looks at an existing file as open would, through a connection that cannot write: fails the same way for a
    // damaged file (one that fails SQLite's quick check, with SQLITE_CORRUPT), one that is no database or another
    // program's, and leaves the file byte for byte as it was, its
    // write-ahead log included. For a file that must be refused before anything (its bits, its log) is changed.
    // The quick check runs always, or only when it is due (bl_core/check.hpp); its verdict is kept beside the file.
    enum class Check { Always, WhenDue };
    static Result<void> look(const std::filesystem::path& path, Check when = Check::Always);

    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Waits for the connection; fails with Error::Poisoned once a holder ended abnormally, and with Error::Closed
    // once closed. On the thread named by answer_at_once_on it does not wait while the holder waits for another
    // process's lock on the file: it fails with the locked file's error instead.
    Result<Conn> conn();

    // A connection for reading only, beside the one that writes: in WAL mode it reads the last committed state
    // while a write of this process or another process's lock holds the file, so the window's lists and searches
    // answer then too. A database without a write-ahead log (one in memory) has none, and this is conn().
    Result<Conn> read();

    // The thread that must never wait for another process (the window's): a statement there that finds the file
    // locked fails at once with "database is locked", where other threads wait up to the busy time-out.
    void answer_at_once_on(std::thread::id thread) { impatient_ = thread; }

    // Once a statement answers that the file is damaged (SQLITE_CORRUPT or SQLITE_NOTADB), nothing more is
    // written into it: reads go on for what can still be read, and every write fails with SQLITE_CORRUPT and
    // words that say so. The callback runs once, on the thread whose statement met the damage, while that
    // thread holds a connection: it must not wait for this database. Set it before the connection is lent out.
    using DamageSeen = std::function<void(const Error&)>;
    void on_damage(DamageSeen seen) { damage_seen_ = std::move(seen); }
    bool damaged() const { return damaged_; }
    // The file SQLite opened; empty for a database in memory.
    const std::filesystem::path& file() const { return path_; }

    // SQLite's quick check of the file on a read-only connection of its own, on the calling thread, while the
    // connections lent out go on; `stop` is asked now and then, and true interrupts it (SQLITE_INTERRUPT). A
    // check that passes is kept beside the file; damage it finds takes the road of damage met by a statement.
    Result<void> check(const std::function<bool()>& stop);

    // From now on nothing waits for another process's lock on the file: a statement that meets one fails at once
    // with SQLITE_BUSY, as on the window's thread. For a quit, which has only moments.
    void stop_waiting() { stop_waiting_ = true; }

    // Closes the connection as soon as nobody holds it, waiting no later than the deadline: false when it is still
    // held then, and it stays open. For a process that ends with a thread still running.
    bool close(std::chrono::steady_clock::time_point deadline);

private:
    friend class Conn;
    Db(sqlite3* handle, std::filesystem::path path) : path_(std::move(path)), handle_(handle) {}
    static Result<std::unique_ptr<Db>> init(sqlite3* handle, std::filesystem::path path, bool copy,
                                            std::span<const Module* const> modules, const MigrationTick& tick);
    static int on_busy(void* self, int count);
    friend class Stmt;
    Error failure(sqlite3* handle, int rc, std::string what);
    void stop_writing();  // with mutex_ held

    std::timed_mutex mutex_;
    std::timed_mutex read_mutex_;
    sqlite3* reader_ = nullptr;   // guarded by read_mutex_
    bool read_poisoned_ = false;  // guarded by read_mutex_
    StmtCache read_statements_;   // guarded by read_mutex_
    const std::filesystem::path path_;  // empty for a database in memory
    std::atomic<std::thread::id> impatient_{};
    std::atomic<bool> stop_waiting_{false};
    // Set by a holder that waited for another process's lock, until it gives the connection back.
    std::atomic<bool> file_busy_{false};
    sqlite3* handle_;
    bool poisoned_ = false;        // guarded by mutex_
    bool writes_stopped_ = false;  // guarded by mutex_
    std::atomic<bool> damaged_{false};
    DamageSeen damage_seen_;
    StmtCache statements_;  // guarded by mutex_
};

}  // namespace bl_core
