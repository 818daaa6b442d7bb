// Fills the clipboard history of a program's database for the page benches (bench/clipboard_pages.mjs), through
// the store's own connection, so the search index is written by the same tokenizer the program uses.
//
//   clip_history_seed DB TEXTS PICTURES [pinned]
//
// TEXTS distinct texts of mixed words, addresses, commands and accented words, and PICTURES pictures, each with a
// 320 × 320 PNG thumbnail, spread evenly among the texts, copied in the last minutes. The program keeps at most
// 1,000 unpinned entries, so a larger history for its search has to be pinned ("pinned") to outlive its start.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clip_texts.hpp"
#include "bl_clipboard/module.hpp"
#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "support/image.hpp"

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "clip_history_seed: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "pinned"))
        return fail("usage: clip_history_seed DB TEXTS PICTURES [pinned]");
    const bool pinned = argc == 5;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const long texts = std::strtol(argv[2], nullptr, 10), pictures = std::strtol(argv[3], nullptr, 10);
    bl_clipboard::ClipboardModule module;
    const bl_core::Module* modules[] = {&module};
    auto db = bl_core::Db::open(argv[1], modules);
    if (!db) return fail(db.error().message());
    auto conn = (*db)->conn();
    if (!conn) return fail(conn.error().message());
    if (texts > 0) {
        // Copied one millisecond apart up to now.
        auto filled = bl_core::exec(*conn, clip_texts_sql(texts, now - texts, now - texts, pinned));
        if (!filled) return fail(filled.error().message());
    }

    // A gradient with some grain, so the thumbnail compresses about as a photograph's does.
    std::vector<std::uint8_t> px(320 * 320 * 3);
    std::uint32_t grain = 12345;
    for (std::size_t i = 0; i < px.size(); ++i) {
        grain = grain * 1664525u + 1013904223u;
        const auto pixel = i / 3;
        px[i] = static_cast<std::uint8_t>((pixel % 320) * 3 / 4 + (pixel / 320) / 3 + (grain >> 28));
    }
    auto thumb = support::image::Image::from_pixels({320, 320}, false, px).encode_png();
    if (!thumb) return fail(thumb.error().message());
    auto insert = bl_core::Stmt::prepare(*conn, R"sql(
INSERT INTO clip_entries (content, content_hash, kind, first_copied_at, last_copied_at, mime, blob, byte_size,
                          width, height, thumb)
VALUES ('image ảnh png 1920x1080 ' || ?1, randomblob(32), 'image', ?2, ?2, 'image/png', lower(hex(randomblob(32))) || '.png',
        812345, 1920, 1080, ?3))sql");
    if (!insert) return fail(insert.error().message());
    const long stride = pictures > 0 ? texts / pictures : 0;
    for (long i = 0; i < pictures; ++i) {
        insert->reset();
        insert->bind(1, static_cast<std::int64_t>(i)).bind(2, now - texts + i * stride).bind_blob(3, *thumb);
        if (auto done = insert->run(); !done) return fail(done.error().message());
    }
    // The time the rows show is the clock's time of the last copy, which the rows above leave at 0 (a date in 1970).
    if (auto shown = bl_core::exec(*conn, "UPDATE clip_entries SET copied_at = last_copied_at"); !shown)
        return fail(shown.error().message());
    return 0;
}
