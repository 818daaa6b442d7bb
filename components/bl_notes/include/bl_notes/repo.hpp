#pragma once
// The note store: every local write stamps the row with a new clock version, remembers the version the change
// started from and marks the row for note sync; deletion leaves a tombstone. The caller holds the connection for
// the whole call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_core/hlc.hpp"
#include "bl_notes/error.hpp"
#include "bl_notes/note.hpp"

namespace bl_notes::repo {

// What `update_note` changes; an absent field keeps the stored value.
struct NoteChange {
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> body = std::nullopt;
    std::optional<bool> pinned = std::nullopt;
};

Result<Note> create_note(bl_core::Conn& conn, bl_core::hlc::Clock& clock, std::string_view title,
                         std::string_view body);
// Writes nothing, and keeps the version, when the change leaves title, body and pinned as they are.
Result<Note> update_note(bl_core::Conn& conn, bl_core::hlc::Clock& clock, std::string_view id,
                         const NoteChange& change);
// The live note; a tombstone is not found.
Result<Note> get(bl_core::Conn& conn, std::string_view id);
// Live notes as the list's rows, conflict copies included: pinned first, then the most recently changed.
Result<std::vector<NoteRow>> list(bl_core::Conn& conn, std::uint32_t limit);
// Live notes matching every typed word as a prefix: pinned first, then by rank (title hits weigh three times body
// hits), then the most recently changed. A text without a usable word lists instead. Rows, as list's.
Result<std::vector<NoteRow>> search(bl_core::Conn& conn, std::string_view query, std::uint32_t limit);
// Makes the live note a tombstone that keeps its text.
Result<void> delete_note(bl_core::Conn& conn, bl_core::hlc::Clock& clock, std::string_view id);
// Makes a tombstone live again; a live note is stamped anew all the same.
Result<Note> restore(bl_core::Conn& conn, bl_core::hlc::Clock& clock, std::string_view id);

}  // namespace bl_notes::repo
