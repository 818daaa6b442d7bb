#include "bl_notes/module.hpp"

namespace bl_notes {
namespace {

// seq is an explicit INTEGER PRIMARY KEY so that VACUUM never renumbers the rowids the index points at.
constexpr std::string_view v1 = R"sql(
CREATE TABLE notes (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    body TEXT NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    hlc TEXT NOT NULL,
    base_hlc TEXT,
    deleted_at INTEGER,
    conflict_of TEXT,
    dirty INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX notes_list ON notes (deleted_at, pinned DESC, updated_at DESC);
CREATE INDEX notes_dirty ON notes (dirty) WHERE dirty = 1;
CREATE VIRTUAL TABLE notes_fts USING fts5(
    body,
    content = 'notes',
    content_rowid = 'seq',
    tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER notes_fts_ai AFTER INSERT ON notes BEGIN
    INSERT INTO notes_fts (rowid, body) VALUES (new.seq, new.body);
END;
CREATE TRIGGER notes_fts_ad AFTER DELETE ON notes BEGIN
    INSERT INTO notes_fts (notes_fts, rowid, body) VALUES ('delete', old.seq, old.body);
END;
CREATE TRIGGER notes_fts_au AFTER UPDATE OF body ON notes BEGIN
    INSERT INTO notes_fts (notes_fts, rowid, body) VALUES ('delete', old.seq, old.body);
    INSERT INTO notes_fts (rowid, body) VALUES (new.seq, new.body);
END;
)sql";

// Titles join the index as its first column, which the ranking weighs three times the body.
constexpr std::string_view v2 = R"sql(
ALTER TABLE notes ADD COLUMN title TEXT NOT NULL DEFAULT '';
DROP TRIGGER notes_fts_ai;
DROP TRIGGER notes_fts_ad;
DROP TRIGGER notes_fts_au;
DROP TABLE notes_fts;
CREATE VIRTUAL TABLE notes_fts USING fts5(
    title,
    body,
    content = 'notes',
    content_rowid = 'seq',
    tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER notes_fts_ai AFTER INSERT ON notes BEGIN
    INSERT INTO notes_fts (rowid, title, body) VALUES (new.seq, new.title, new.body);
END;
CREATE TRIGGER notes_fts_ad AFTER DELETE ON notes BEGIN
    INSERT INTO notes_fts (notes_fts, rowid, title, body) VALUES ('delete', old.seq, old.title, old.body);
END;
CREATE TRIGGER notes_fts_au AFTER UPDATE OF title, body ON notes BEGIN
    INSERT INTO notes_fts (notes_fts, rowid, title, body) VALUES ('delete', old.seq, old.title, old.body);
    INSERT INTO notes_fts (rowid, title, body) VALUES (new.seq, new.title, new.body);
END;
INSERT INTO notes_fts (notes_fts) VALUES ('rebuild');
)sql";

// The sort keys of search in an index keyed by seq: ranking a common word looks up every match, and reading those
// keys from the index touches a few small pages where the rows themselves are a kilobyte each.
constexpr std::string_view v3 = R"sql(
CREATE INDEX notes_rank ON notes (seq, deleted_at, pinned, updated_at);
)sql";

// The index again with the tokenizer of our own, which finds words inside Chinese, Japanese or Thai text, the
// names inside compiler flags, C++ and C#, and words typed without their marks; the rebuild reads every note.
constexpr std::string_view v4 = R"sql(
DROP TRIGGER notes_fts_ai;
DROP TRIGGER notes_fts_ad;
DROP TRIGGER notes_fts_au;
DROP TABLE notes_fts;
CREATE VIRTUAL TABLE notes_fts USING fts5(
    title,
    body,
    content = 'notes',
    content_rowid = 'seq',
    tokenize = 'bl_words remove_diacritics 2'
);
CREATE TRIGGER notes_fts_ai AFTER INSERT ON notes BEGIN
    INSERT INTO notes_fts (rowid, title, body) VALUES (new.seq, new.title, new.body);
END;
CREATE TRIGGER notes_fts_ad AFTER DELETE ON notes BEGIN
    INSERT INTO notes_fts (notes_fts, rowid, title, body) VALUES ('delete', old.seq, old.title, old.body);
END;
CREATE TRIGGER notes_fts_au AFTER UPDATE OF title, body ON notes BEGIN
    INSERT INTO notes_fts (notes_fts, rowid, title, body) VALUES ('delete', old.seq, old.title, old.body);
    INSERT INTO notes_fts (rowid, title, body) VALUES (new.seq, new.title, new.body);
END;
INSERT INTO notes_fts (notes_fts) VALUES ('rebuild');
)sql";

constexpr bl_core::Migration migrations_list[] = {{1, v1}, {2, v2}, {3, v3}, {4, v4}};

}  // namespace

std::span<const bl_core::Migration> NotesModule::migrations() const { return migrations_list; }

}  // namespace bl_notes
