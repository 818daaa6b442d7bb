/*
 * Turns core errors into this component's own and words each kind as text; a database failure
 * hands over only its detail, which message prefixes.
 */
#include "bl_notes/error.hpp"

#include <fmt/format.h>

namespace bl_notes {

Error Error::from_core(bl_core::Error error) {
    if (error.kind == bl_core::Error::Kind::Db) return db(std::move(error.detail));
    // Taken first, because the next line moves the error away.
    std::string text = error.message();
    return {Kind::Core, std::move(text), std::move(error)};
}

std::string Error::message() const {
    switch (kind) {
        case Kind::Core: return detail;
        case Kind::Db: return fmt::format("database error: {}", detail);
        case Kind::NotFound: return fmt::format("note {} not found", detail);
        case Kind::Empty: return "note is empty";
        case Kind::Invalid: return detail;
    }
    return detail;
}

}  // namespace bl_notes
