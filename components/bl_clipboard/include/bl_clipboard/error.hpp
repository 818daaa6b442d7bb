#pragma once
// The clipboard history's error: a missing entry, a database failure or a picture file that could not be handled.
#include <cstdint>
#include <expected>
#include <string>

#include "bl_core/error.hpp"

namespace bl_clipboard {

struct Error {
    enum class Kind { NotFound, Db, File };

    Kind kind;
    std::int64_t id = 0;  // NotFound only
    std::string detail;   // Db: the library's message; File: what failed
    int code = 0;         // Db: the library's result code, when known

    static Error not_found(std::int64_t id) { return {Kind::NotFound, id, {}, 0}; }
    // A library failure keeps the library's own text; any other core failure (a poisoned lock) its message.
    static Error db(const bl_core::Error& core) {
        return {Kind::Db, 0, core.kind == bl_core::Error::Kind::Db ? core.detail : core.message(), core.code};
    }
    static Error file(std::string what) { return {Kind::File, 0, std::move(what), 0}; }

    // "clipboard entry 7 not found", "database error: ...", "file error: ...".
    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace bl_clipboard
