#pragma once
// The core store's error: every failure of the database, the settings and the clock text parser.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bl_core {

struct Error {
    enum class Kind { Db, Json, Migration, InvalidHlc, Poisoned, Closed };

    Kind kind;
    std::string detail;         // Db/Json/Migration: the library's message; InvalidHlc: the rejected text
    std::string module;         // Migration only
    std::uint32_t version = 0;  // Migration only
    int code = 0;               // Db and Migration: the library's result code, 0 when the fault was found by us

    static Error db(std::string message, int code = 0) { return {Kind::Db, std::move(message), {}, 0, code}; }
    static Error json(std::string message) { return {Kind::Json, std::move(message), {}, 0, 0}; }
    static Error migration(std::string_view module, std::uint32_t version, std::string source, int code = 0) {
        return {Kind::Migration, std::move(source), std::string(module), version, code};
    }
    static Error invalid_hlc(std::string text) { return {Kind::InvalidHlc, std::move(text), {}, 0, 0}; }
    static Error poisoned() { return {Kind::Poisoned, {}, {}, 0, 0}; }
    static Error closed() { return {Kind::Closed, {}, {}, 0, 0}; }

    // The fixed English text: "database error: ...", "migration notes#2 failed: ...", ...
    std::string message() const;
    // Variant name and content, as developers see it in logs: Migration { module: "notes", version: 2, ... }.
    std::string debug() const;
};

template <class T>
using Result = std::expected<T, Error>;

// A text between double quotes with backslash escapes, as error messages quote values.
std::string quoted(std::string_view text);

}  // namespace bl_core
