// What the user types into the notes search: the query made of it always runs on the notes' full-text table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "bl_core/db.hpp"
#include "bl_notes/fts.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "support/temp_dir.hpp"

// A database in memory: the file is opened once, but a folder on disk would slow the first runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}

// FTS5 opens an index cursor for every phrase of a query, so a text of thousands of words costs thousands of
// cursors: the fuzzer's inputs grow to such texts and then run dozens of times slower, while their shapes are
// those of short ones. Longer texts are still made into a query, but not run.
constexpr std::size_t longest_run = 512;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size > longest_run) {
        (void)bl_notes::fts::prefix_query(text);
        return 0;
    }
    static support::TempDir dir;
    static bl_notes::NotesModule module;
    static std::unique_ptr<bl_core::Db> db = [] {
        const bl_core::Module* modules[] = {&module};
        auto opened = bl_core::Db::open(dir / "brimlatch.db", modules);
        if (!opened) std::abort();
        return std::move(*opened);
    }();
    auto conn = db->conn();
    if (!conn) std::abort();
    auto found = bl_notes::repo::search(*conn, text, 50);
    if (!found) std::abort();
    return 0;
}
