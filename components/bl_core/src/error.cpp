/*
 * Turns an error into text in two forms, message() as a readable line and debug() as a dump of its
 * fields, both by switching on kind and reading just the fields that kind uses. Text that goes
 * through quoted() cannot break the line it is printed on.
 */
#include "bl_core/error.hpp"

#include <fmt/format.h>

namespace bl_core {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string Error::message() const {
    switch (kind) {
        case Kind::Db: return fmt::format("database error: {}", detail);
        case Kind::Json: return fmt::format("json error: {}", detail);
        case Kind::Migration: return fmt::format("migration {}#{} failed: {}", module, version, detail);
        // Quoted because detail is the rejected input itself.
        case Kind::InvalidHlc: return fmt::format("invalid HLC: {}", quoted(detail));
        case Kind::Poisoned: return "database lock poisoned";
        case Kind::Closed: return "database closed";
    }
    return {};
}

std::string Error::debug() const {
    switch (kind) {
        case Kind::Db: return fmt::format("Db({})", quoted(detail));
        case Kind::Json: return fmt::format("Json({})", quoted(detail));
        case Kind::Migration:
            return fmt::format("Migration {{ module: {}, version: {}, source: {} }}", quoted(module), version,
                               quoted(detail));
        case Kind::InvalidHlc: return fmt::format("InvalidHlc({})", quoted(detail));
        case Kind::Poisoned: return "Poisoned";
        case Kind::Closed: return "Closed";
    }
    return {};
}

}  // namespace bl_core
