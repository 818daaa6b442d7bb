// Fills the clipboard history of a program's database for the page benches (bench/clipboard_pages.mjs), through
// the store's own connection, so the search index is written by the same tokenizer the program uses.
//
//   clip_history_seed DB TEXTS PICTURES
//
// TEXTS distinct texts of mixed words, addresses, commands and accented words, and PICTURES pictures, each with a
// 320 × 320 PNG thumbnail, spread evenly among the texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bl_clipboard/module.hpp"
#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "support/image.hpp"

namespace {

// Copied one millisecond apart, each one distinct.
std::string texts_sql(long count) {
    return R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
           std::to_string(count) + R"sql()
INSERT INTO clip_entries (content, content_hash, kind, first_copied_at, last_copied_at, byte_size)
SELECT CASE i % 5
         WHEN 0 THEN 'https://git.example.com/team/project-' || i || '/merge_requests/' || (i % 977)
         WHEN 1 THEN 'kubectl get pods -n namespace-' || (i % 311) || ' -o wide # run ' || i
         WHEN 2 THEN 'Réunion café à ' || (i % 24) || 'h avec l''équipe numéro ' || i
         WHEN 3 THEN 'SELECT * FROM orders WHERE customer_id = ' || i || ' AND status = ''open'''
         ELSE 'localhost:' || (3000 + i % 6000) || ' ảnh chụp màn hình ' || i
       END,
       randomblob(32), 'text', 1000000 + i, 1000000 + i, 60
FROM n;
)sql";
}

int fail(const std::string& what) {
    std::fprintf(stderr, "clip_history_seed: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: clip_history_seed DB TEXTS PICTURES");
    const long texts = std::strtol(argv[2], nullptr, 10), pictures = std::strtol(argv[3], nullptr, 10);
    bl_clipboard::ClipboardModule module;
    const bl_core::Module* modules[] = {&module};
    auto db = bl_core::Db::open(argv[1], modules);
    if (!db) return fail(db.error().message());
    auto conn = (*db)->conn();
    if (!conn) return fail(conn.error().message());
    if (texts > 0) {
        if (auto r = bl_core::exec(*conn, texts_sql(texts)); !r) return fail(r.error().message());
    }

    std::vector<std::uint8_t> px(320 * 320 * 3);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7) % 251);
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
        insert->bind(1, static_cast<std::int64_t>(i))
            .bind(2, static_cast<std::int64_t>(1'000'000 + i * stride))
            .bind_blob(3, *thumb);
        if (auto done = insert->run(); !done) return fail(done.error().message());
    }
    return 0;
}
