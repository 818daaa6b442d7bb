#pragma once
// The notes component's error, shared by the store, the search and the pictures.
#include <expected>
#include <optional>
#include <string>

#include "bl_core/error.hpp"

namespace bl_notes {

struct Error {
    enum class Kind {
        Core,      // a failure of the core store other than a database one (a poisoned connection, a stamp text)
        Db,        // the database library's message
        NotFound,  // the note id
        Empty,     // nothing
        Invalid,   // the text shown as it stands (pictures)
    };
    Kind kind;
    std::string detail;
    std::optional<bl_core::Error> core;  // Core only

    static Error from_core(bl_core::Error error);
    static Error db(std::string message) { return {Kind::Db, std::move(message), std::nullopt}; }
    static Error not_found(std::string id) { return {Kind::NotFound, std::move(id), std::nullopt}; }
    static Error empty() { return {Kind::Empty, {}, std::nullopt}; }
    static Error invalid(std::string text) { return {Kind::Invalid, std::move(text), std::nullopt}; }

    // "database error: ...", "note {id} not found", "note is empty", the invalid text, or the core message.
    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace bl_notes
