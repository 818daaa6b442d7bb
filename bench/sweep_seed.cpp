// Fills a program's database with the bulk of the main-loop sweep's fixture (bench/main_loop_sweep.mjs), through
// the stores' own code, so the search indexes are written as the program writes them.
//
//   sweep_seed DB NOTES CLIPS
//
// NOTES notes of about 1 KB each and CLIPS clipboard texts, all pinned: the program keeps at most 1,000 unpinned
// entries, so a larger history has to be pinned to outlive its start.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bl_clipboard/module.hpp"
#include "bl_core/db.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/hlc.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "clip_texts.hpp"

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "sweep_seed: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: sweep_seed DB NOTES CLIPS");
    const long notes = std::strtol(argv[2], nullptr, 10), clips = std::strtol(argv[3], nullptr, 10);
    bl_notes::NotesModule notes_module;
    bl_clipboard::ClipboardModule clipboard_module;
    const bl_core::Module* modules[] = {&notes_module, &clipboard_module};
    auto db = bl_core::Db::open(argv[1], modules);
    if (!db) return fail(db.error().message());
    auto conn = (*db)->conn();
    if (!conn) return fail(conn.error().message());
    {
        auto tx = bl_core::Tx::begin(*conn);
        if (!tx) return fail(tx.error().message());
        bl_core::hlc::Clock clock("sweep-seed");
        const std::string filler = "the harbour crane lifts another container while the tide turns past the pier ";
        for (long n = 0; n < notes; ++n) {
            std::string body = "- item " + std::to_string(n) + " for the **sweep**\n\n";
            while (body.size() < 1000) body += filler;
            auto made = bl_notes::repo::create_note(*conn, clock, "Sweep note " + std::to_string(n), body);
            if (!made) return fail(made.error().message());
        }
        if (auto done = tx->commit(); !done) return fail(done.error().message());
    }
    if (clips > 0) {
        const std::int64_t now = bl_core::now_ms();
        auto filled = bl_core::exec(*conn, clip_texts_sql(clips, now - clips, now - clips, true));
        if (!filled) return fail(filled.error().message());
        // The time the rows show is the clock's time of the last copy, which the rows above leave at 0.
        if (auto shown = bl_core::exec(*conn, "UPDATE clip_entries SET copied_at = last_copied_at"); !shown)
            return fail(shown.error().message());
    }
    return 0;
}
