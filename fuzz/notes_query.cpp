// What the user types into the notes search: the query made of it always runs on the notes' full-text table, over
// a few notes of every kind (pinned, deleted, another script), and never finds the deleted one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bl_core/db.hpp"
#include "bl_core/hlc.hpp"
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
    static std::string deleted_id;
    static std::unique_ptr<bl_core::Db> db = [] {
        const bl_core::Module* modules[] = {&module};
        auto opened = bl_core::Db::open(dir / "brimlatch.db", modules);
        if (!opened) std::abort();
        auto conn = (*opened)->conn();
        if (!conn) std::abort();
        bl_core::hlc::Clock clock("fuzz");
        const std::pair<const char*, const char*> notes[] = {
            {"Groceries", "milk, eggs and a café crème"}, {"Release steps", "tag, build, sign and publish"},
            {"日本語のメモ", "東京 and Kyoto"},           {"a", "a a a b"},
            {"Pinned plan", "alpha beta gamma"},          {"Old plan", "alpha beta"}};
        for (const auto& [title, body] : notes) {
            auto made = bl_notes::repo::create_note(*conn, clock, title, body);
            if (!made) std::abort();
            if (std::string_view(title) == "Pinned plan" &&
                !bl_notes::repo::update_note(*conn, clock, made->id, {.pinned = true}))
                std::abort();
            if (std::string_view(title) == "Old plan") {
                if (!bl_notes::repo::delete_note(*conn, clock, made->id)) std::abort();
                deleted_id = made->id;
            }
        }
        return std::move(*opened);
    }();
    auto conn = db->conn();
    if (!conn) std::abort();
    constexpr std::uint32_t limit = 50;
    auto found = bl_notes::repo::search(*conn, text, limit);
    if (!found || found->size() > limit) std::abort();
    for (const auto& note : *found)
        if (note.id == deleted_id) std::abort();
    return 0;
}
