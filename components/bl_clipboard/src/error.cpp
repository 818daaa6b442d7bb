/*
 * Turns an Error into readable text, using id for a missing entry and detail for database and file
 * errors.
 */
#include "bl_clipboard/error.hpp"

#include <fmt/format.h>

namespace bl_clipboard {

std::string Error::message() const {
    switch (kind) {
        case Kind::NotFound: return fmt::format("clipboard entry {} not found", id);
        case Kind::Db: return fmt::format("database error: {}", detail);
        case Kind::File: return fmt::format("file error: {}", detail);
    }
    return {};
}

}  // namespace bl_clipboard
