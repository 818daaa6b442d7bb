// The texts of the clipboard benches: mixed words, addresses, commands and accented words, each one distinct.
#pragma once

#include <cstdint>
#include <string>

// Inserts `count` text entries; entry i (from 1) was first copied at first_base + i and last at last_base + i.
inline std::string clip_texts_sql(long count, std::int64_t first_base, std::int64_t last_base, bool pinned) {
    return R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
           std::to_string(count) + R"sql()
INSERT INTO clip_entries (content, content_hash, kind, first_copied_at, last_copied_at, byte_size, pinned)
SELECT CASE i % 5
         WHEN 0 THEN 'https://git.example.com/team/project-' || i || '/merge_requests/' || (i % 977)
         WHEN 1 THEN 'kubectl get pods -n namespace-' || (i % 311) || ' -o wide # run ' || i
         WHEN 2 THEN 'Réunion café à ' || (i % 24) || 'h avec l''équipe numéro ' || i
         WHEN 3 THEN 'SELECT * FROM orders WHERE customer_id = ' || i || ' AND status = ''open'''
         ELSE 'localhost:' || (3000 + i % 6000) || ' ảnh chụp màn hình ' || i
       END,
       randomblob(32), 'text', )sql" +
           std::to_string(first_base) + " + i, " + std::to_string(last_base) + " + i, 60, " + (pinned ? "1" : "0") +
           R"sql(
FROM n;
)sql";
}
