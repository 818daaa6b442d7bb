#include "bl_clipboard/module.hpp"

namespace bl_clipboard {

namespace {

constexpr bl_core::Migration migrations_list[] = {
    {1, R"sql(
CREATE TABLE clip_entries (
    id INTEGER PRIMARY KEY,
    content TEXT NOT NULL,
    content_hash BLOB NOT NULL UNIQUE,
    kind TEXT NOT NULL DEFAULT 'text',
    source_app TEXT,
    pinned INTEGER NOT NULL DEFAULT 0,
    first_copied_at INTEGER NOT NULL,
    last_copied_at INTEGER NOT NULL,
    copy_count INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX clip_recent ON clip_entries (pinned DESC, last_copied_at DESC);
CREATE VIRTUAL TABLE clip_fts USING fts5(
    content,
    content = 'clip_entries',
    content_rowid = 'id',
    tokenize = 'trigram remove_diacritics 1'
);
CREATE TRIGGER clip_fts_ai AFTER INSERT ON clip_entries BEGIN
    INSERT INTO clip_fts (rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER clip_fts_ad AFTER DELETE ON clip_entries BEGIN
    INSERT INTO clip_fts (clip_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER clip_fts_au AFTER UPDATE OF content ON clip_entries BEGIN
    INSERT INTO clip_fts (clip_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO clip_fts (rowid, content) VALUES (new.id, new.content);
END;
)sql"},
    {2, R"sql(
ALTER TABLE clip_entries ADD COLUMN mime TEXT;
ALTER TABLE clip_entries ADD COLUMN blob TEXT;
ALTER TABLE clip_entries ADD COLUMN byte_size INTEGER NOT NULL DEFAULT 0;
ALTER TABLE clip_entries ADD COLUMN width INTEGER;
ALTER TABLE clip_entries ADD COLUMN height INTEGER;
ALTER TABLE clip_entries ADD COLUMN thumb BLOB;
UPDATE clip_entries SET byte_size = length(CAST(content AS BLOB));
CREATE INDEX clip_kind ON clip_entries (kind, last_copied_at DESC);
)sql"},
    // The index under the name of our own tokenizer, which every SQLite runs alike; the library's trigram took
    // the old name from 3.45 on and folds otherwise.
    {3, R"sql(
DROP TRIGGER clip_fts_ai;
DROP TRIGGER clip_fts_ad;
DROP TRIGGER clip_fts_au;
DROP TABLE clip_fts;
CREATE VIRTUAL TABLE clip_fts USING fts5(
    content,
    content = 'clip_entries',
    content_rowid = 'id',
    tokenize = 'bl_trigram remove_diacritics 1'
);
CREATE TRIGGER clip_fts_ai AFTER INSERT ON clip_entries BEGIN
    INSERT INTO clip_fts (rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER clip_fts_ad AFTER DELETE ON clip_entries BEGIN
    INSERT INTO clip_fts (clip_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER clip_fts_au AFTER UPDATE OF content ON clip_entries BEGIN
    INSERT INTO clip_fts (clip_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO clip_fts (rowid, content) VALUES (new.id, new.content);
END;
INSERT INTO clip_fts (clip_fts) VALUES ('rebuild');
)sql"},
    // last_copied_at orders the entries, the last copied on top, and never goes back when the clock does;
    // copied_at is the clock's time of that copy, which the pages show.
    {4, R"sql(
ALTER TABLE clip_entries ADD COLUMN copied_at INTEGER NOT NULL DEFAULT 0;
UPDATE clip_entries SET copied_at = last_copied_at;
)sql"},
};

}  // namespace

std::span<const bl_core::Migration> ClipboardModule::migrations() const { return migrations_list; }

}  // namespace bl_clipboard
