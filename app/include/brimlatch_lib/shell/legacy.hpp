#pragma once
// The import of earlier data folders. Earlier releases kept their data under other application identifiers, in
// folders beside the current data folder. At every start, before the database opens, each such folder that is not
// marked yet gives its notes, its clipboard history with the pictures and its settings over once, and is then
// marked as imported. A failed import is logged and tried again at the next start; it never stops the program.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "bl_core/module.hpp"

namespace brimlatch_lib::legacy {

// The file left in an earlier folder once its data is in.
inline constexpr std::string_view kMarkerName = "IMPORTED-INTO-BRIMLATCH.txt";
// The earlier folders whose database step committed, as a list of their paths. A repeated import of one (its
// marker could not be written, or a picture failed to copy after the commit) never puts its settings back over
// the values changed since.
inline constexpr std::string_view kImportedKey = "legacy.imported";

// What one import took over.
struct Imported {
    std::size_t notes = 0;   // rows of notes inserted or updated
    std::size_t clips = 0;   // clipboard entries inserted
    std::size_t images = 0;  // picture files copied
};

// Imports every earlier folder beside `data_dir` that holds a database and no marker, with the modules the
// database is opened with everywhere else. Every outcome goes to the log; nothing is returned.
void import_all(const std::filesystem::path& data_dir, std::span<const bl_core::Module* const> modules);

// Whether import_all would import a folder now.
bool any_pending(const std::filesystem::path& data_dir);

// Removes the database file and the files named by its path and "-wal", "-shm" and "-journal", ignoring every
// failure, missing files included.
void remove_db_files(const std::filesystem::path& db_path);

}  // namespace brimlatch_lib::legacy
