/*
 * Overwrites one child page of a table's b-tree in a SQLite file, so the schema and the table's
 * root stay whole while a read that reaches that child meets garbage. SQLite supplies the page
 * size and root page number; its handle is closed before the file is patched through a plain
 * stream. Each ASSERT that fails returns before anything is written.
 */
#include "support/testing/damage.hpp"

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace support::testing {

void damage_a_leaf_of(const std::filesystem::path& file, const char* table, int child) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT page_size FROM pragma_page_size), rootpage FROM sqlite_master WHERE name = ?1",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto page_size = sqlite3_column_int64(stmt, 0);
    const auto root = sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string page(static_cast<std::size_t>(page_size), '\0');
    // Pages count from 1: with 4096-byte pages, root 3 starts at byte 8192.
    io.seekg((root - 1) * page_size);
    io.read(page.data(), page_size);
    ASSERT_EQ(page[0], 0x05) << "the root must be an interior page: too few rows";
    const auto u = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(page[at])); };
    ASSERT_LT(child, static_cast<int>((u(3) << 8) | u(4))) << "the root has fewer children";
    // The cell pointers, two big-endian bytes each, follow the 12-byte header of an interior page,
    // so child 2 is read at 16. The cell it points to begins with the child's page number.
    const std::size_t at = 12 + 2 * static_cast<std::size_t>(child);
    const std::size_t cell = (u(at) << 8) | u(at + 1);
    const std::uint32_t leaf = (u(cell) << 24) | (u(cell + 1) << 16) | (u(cell + 2) << 8) | u(cell + 3);
    io.seekp((leaf - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    io.write(garbage.data(), page_size);
}

}  // namespace support::testing
