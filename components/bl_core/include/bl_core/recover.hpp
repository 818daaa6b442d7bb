#pragma once
// Copying what can still be read out of a damaged database file into a fresh one.
#include <cstdint>
#include <filesystem>

#include "bl_core/error.hpp"

namespace bl_core {

struct Recovered {
    std::int64_t rows = 0;     // rows copied, over all tables
    std::int64_t skipped = 0;  // stretches of rows that could not be read and were stepped over
};

// Makes `fresh` (a new file, 0600) with the schema of `damaged` and every row SQLite can still read from it: each
// table is read in rowid order, and past a stretch that fails to read the copy goes on from the next rowid that
// reads. Full-text indexes are rebuilt from their tables. `damaged` is only read. Fails, leaving no `fresh`, when
// the schema itself cannot be read or the copy cannot be written.
Result<Recovered> recover(const std::filesystem::path& damaged, const std::filesystem::path& fresh);

}  // namespace bl_core
