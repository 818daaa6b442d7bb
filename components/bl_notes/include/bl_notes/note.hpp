#pragma once
// A note as the pages list and edit it.
#include <cstdint>
#include <optional>
#include <string>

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

// {"id", "title", "body", "pinned", "createdAt", "updatedAt", "conflictOf"} in this order, conflictOf null when
// absent.
support::json::Json to_json(const Note& note);

}  // namespace bl_notes
