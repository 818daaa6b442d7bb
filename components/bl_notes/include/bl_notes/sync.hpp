#pragma once
// The notes side of note sync: a note row as the replicated state other devices exchange, and the merge of one
// remote state into the table. Versions are ordered by the text of their clock stamps; the version an edit
// started from tells a newer version from a concurrent one, and concurrent edits with different texts keep the
// older text as a conflict copy. The caller holds the connection and decides about transactions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/hlc.hpp"
#include "bl_notes/error.hpp"
#include "support/json.hpp"
#include "support/outcome.hpp"

namespace bl_notes::sync {

// The whole replicated state of one row, tombstones and conflict copies included. The dirty flag and seq stay
// on this device.
struct NoteOp {
    std::string id;
    std::string hlc;                      // the row's version, an Hlc text
    std::optional<std::string> base_hlc;  // the version the edit started from
    std::string title;
    std::string body;
    bool pinned = false;
    std::int64_t created_at = 0;  // Unix milliseconds
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;  // set on a tombstone
    std::optional<std::string> conflict_of;  // set on a conflict copy: the id of the note it was split from

    bool operator==(const NoteOp&) const = default;
};

// {"id", "hlc", "baseHlc", "title", "body", "pinned", "createdAt", "updatedAt", "deletedAt", "conflictOf"} in this
// order, an absent optional as null.
support::json::Json to_json(const NoteOp& op);
// The object form (unknown keys skipped; a missing "title" is empty; a missing or null "baseHlc", "deletedAt" or
// "conflictOf" is none; the first missing required key named in the order id, hlc, body, pinned, createdAt,
// updatedAt) or the ten values as an array in field order. Read text with `support::json::parse_unique`, so a
// repeated key fails instead of being settled silently by the JSON library.
support::Outcome<NoteOp> op_from_json(const support::json::Json& value);

struct ApplyOutcome {
    enum class Kind {
        Inserted,     // no local row had the id
        FastForward,  // the remote version was built on the local one and replaced it
        Unchanged,    // the remote version is the local one or already contained in it
        Merged,       // concurrent versions settled without a copy
        Conflict,     // concurrent texts: the newer won, the older is kept as the copy `copy_id`
    };
    Kind kind;
    std::string copy_id;  // Conflict only

    bool operator==(const ApplyOutcome&) const = default;
};

// The row of the id, live or tombstone.
Result<std::optional<NoteOp>> load(bl_core::Conn& conn, std::string_view id);
// Inserts the row or replaces every replicated column and the dirty flag of the row with its id; seq is kept.
Result<void> write(bl_core::Conn& conn, const NoteOp& op, bool dirty);
// Every row, in version order.
Result<std::vector<NoteOp>> all_ops(bl_core::Conn& conn);
// The rows waiting to be pushed, in version order.
Result<std::vector<NoteOp>> dirty_ops(bl_core::Conn& conn);
// Clears the waiting mark of each row that still holds the pushed version; a row changed since it was read stays
// waiting. The first failure ends the call, the rows before it stay marked.
Result<void> mark_pushed(bl_core::Conn& conn, std::span<const NoteOp> pushed);
// Merges a pulled batch or snapshot into the table in order, op by op, and writes the rows it changes together at
// the end. The clock observes every readable remote stamp, whatever the outcome; an unreadable one changes nothing.
// The first failure ends the call, the clock having observed the ops before it; run it in a transaction and roll
// back on a failure, since some rows may have been written.
Result<std::vector<ApplyOutcome>> apply_remote_all(bl_core::Conn& conn, bl_core::hlc::Clock& clock,
                                                   std::span<const NoteOp> remotes);

}  // namespace bl_notes::sync
