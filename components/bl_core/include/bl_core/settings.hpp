#pragma once
// The settings table: one JSON value per key. Each value type has a Codec; components add Codec
// specialisations for their own records (written in field order, read strictly).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bl_core/db.hpp"
#include "support/json.hpp"

namespace bl_core::settings {

using support::json::Json;

// decode: the strict reading of a stored value (a wrong JSON type is an error, never converted);
// encode: the JSON form written.
template <class T> struct Codec;

template <> struct Codec<bool> {
    static support::json::Read<bool> decode(const Json& j) { return support::json::read_bool(j); }
    static Json encode(bool v) { return v; }
};
template <> struct Codec<std::int64_t> {
    static support::json::Read<std::int64_t> decode(const Json& j) { return support::json::read_i64(j); }
    static Json encode(std::int64_t v) { return v; }
};
template <> struct Codec<std::uint64_t> {
    static support::json::Read<std::uint64_t> decode(const Json& j) { return support::json::read_u64(j); }
    static Json encode(std::uint64_t v) { return v; }
};
template <> struct Codec<std::string> {
    static support::json::Read<std::string> decode(const Json& j) { return support::json::read_string(j); }
    static Json encode(const std::string& v) { return v; }
};
template <> struct Codec<std::map<std::string, std::string>> {
    static support::json::Read<std::map<std::string, std::string>> decode(const Json& j) {
        return support::json::read_string_map(j);
    }
    static Json encode(const std::map<std::string, std::string>& v) { return Json(v); }
};
// Written only: an absent value is stored as null. Reading it back needs the plain type, so null fails.
template <class T> struct Codec<std::optional<T>> {
    static Json encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Json(nullptr); }
};

// The stored text of a key, or absent when there is no row.
Result<std::optional<std::string>> get_raw(Conn& conn, std::string_view key);
Result<void> set_raw(Conn& conn, std::string_view key, std::string_view json_text);

template <class T>
Result<std::optional<T>> get(Conn& conn, std::string_view key) {
    auto raw = get_raw(conn, key);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<T>{};
    auto parsed = support::json::parse(**raw);
    if (!parsed) return std::unexpected(Error::json(parsed.error()));
    auto value = Codec<T>::decode(*parsed);
    if (!value) return std::unexpected(Error::json(value.error()));
    return std::optional<T>(std::move(*value));
}

template <class T>
Result<void> set(Conn& conn, std::string_view key, const T& value) {
    return set_raw(conn, key, support::json::dump(Codec<T>::encode(value)));
}

template <class T, class MakeDefault>
Result<T> get_or_init(Conn& conn, std::string_view key, MakeDefault make_default) {
    auto current = get<T>(conn, key);
    if (!current) return std::unexpected(current.error());
    if (*current) return std::move(**current);
    T made = make_default();
    if (auto w = set<T>(conn, key, made); !w) return std::unexpected(w.error());
    return made;
}

// This installation's id, made (UUID version 7) and stored on first use.
Result<std::string> device_id(Conn& conn);

}  // namespace bl_core::settings
