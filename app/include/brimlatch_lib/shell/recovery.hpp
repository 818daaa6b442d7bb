#pragma once
// A damaged database file made sound again: what still reads of it copied into a fresh file that takes its place,
// the damaged file kept beside it.
#include <filesystem>
#include <string>

#include "bl_core/recover.hpp"
#include "brimlatch_lib/shell/error.hpp"

namespace brimlatch_lib::shell {

// The name the damaged file is kept under, dated now: brimlatch.db.damaged-YYYYMMDD-HHMMSS.
std::string damaged_name(const std::filesystem::path& db_path);

// Copies every row that still reads from the database at `db_path` into a fresh file, then moves the damaged file
// and its -wal and -shm aside as `kept` (a name in the same folder) and the fresh file into its place. Nothing may
// have the file open. When the copy fails, the files are left as they were.
Result<bl_core::Recovered> recover_database(const std::filesystem::path& db_path, const std::string& kept);

}  // namespace brimlatch_lib::shell
