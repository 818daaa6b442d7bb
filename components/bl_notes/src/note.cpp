#include "bl_notes/note.hpp"

namespace bl_notes {

support::json::Json to_json(const Note& note) {
    support::json::Json out = support::json::Json::object();
    out["id"] = note.id;
    out["title"] = note.title;
    out["body"] = note.body;
    out["pinned"] = note.pinned;
    out["createdAt"] = note.created_at;
    out["updatedAt"] = note.updated_at;
    out["conflictOf"] = note.conflict_of ? support::json::Json(*note.conflict_of) : support::json::Json(nullptr);
    return out;
}

}  // namespace bl_notes
