#pragma once
// A note as the pages list and edit it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace bl_notes {

struct Note {
    std::string id;
    std::string title;
    std::string body;
    bool pinned = false;
    std::int64_t created_at = 0;  // Unix milliseconds
    std::int64_t updated_at = 0;
    std::optional<std::string> conflict_of;  // set on a conflict copy: the id of the note it was split from

    bool operator==(const Note&) const = default;
};

// A note as a row of the list shows it: its text only as far as the row's heading and two preview lines can reach.
struct NoteRow {
    std::string id;
    std::string title;
    std::string body_start;  // see body_start()
    bool pinned = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> conflict_of;

    bool operator==(const NoteRow&) const = default;
};

// The body's first lines up to the third that surely reads as text once its marks are gone, each cut at
// kRowLineUnits UTF-16 units (never inside a character) as the page cuts a line before reducing it; blank lines
// are left out. The page reduces lines one by one and shows at most three, so it heads and previews a row the same
// from this as from the whole body. A line that might reduce to nothing (a fence, marks or references alone) is
// kept but not counted.
inline constexpr std::size_t kRowLines = 3;
inline constexpr std::size_t kRowLineUnits = 1600;
std::string body_start(std::string_view body);

// {"id", "title", "body", "pinned", "createdAt", "updatedAt", "conflictOf"} in this order, conflictOf null when
// absent.
support::json::Json to_json(const Note& note);
// The same with "bodyStart" in place of "body".
support::json::Json to_json(const NoteRow& row);

}  // namespace bl_notes
