#pragma once
// The one SQLite database of the program: one connection behind a mutex, lent out for one operation at a time.
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "bl_core/error.hpp"
#include "bl_core/module.hpp"

struct sqlite3;

namespace bl_core {

class Db;

// Exclusive use of the connection while it lives. When an exception leaves the scope that holds it, the
// database is marked poisoned for good: the connection may be half-way through an operation.
class Conn {
public:
    Conn(Conn&& other) noexcept;
    Conn& operator=(Conn&&) = delete;
    ~Conn();

    sqlite3* raw() const { return handle_; }

private:
    friend class Db;
    Conn(Db& db, std::unique_lock<std::mutex> lock);

    Db* db_;
    std::unique_lock<std::mutex> lock_;
    sqlite3* handle_;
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
    // Opens (or creates) the file, sets the pragmas and migrates Core, then each module in list order.
    static Result<std::unique_ptr<Db>> open(const std::filesystem::path& path, std::span<const Module* const> modules);

    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Waits for the connection; fails with Error::Poisoned once a holder ended abnormally.
    Result<Conn> conn();

private:
    friend class Conn;
    explicit Db(sqlite3* handle) : handle_(handle) {}
    static Result<std::unique_ptr<Db>> init(sqlite3* handle, std::span<const Module* const> modules);

    std::mutex mutex_;
    sqlite3* handle_;
    bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace bl_core
