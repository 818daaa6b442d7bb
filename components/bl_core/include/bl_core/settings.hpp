#pragma once
// The settings table: one JSON value per key, read and written through support::json::Codec; components add
// Codec specialisations for their own records (written in field order, read strictly).
#include <optional>
#include <string>
#include <string_view>

#include "bl_core/db.hpp"
#include "support/json.hpp"

namespace bl_core::settings {

using support::json::Json;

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
    auto value = support::json::Codec<T>::decode(*parsed);
    if (!value) return std::unexpected(Error::json(value.error()));
    return std::optional<T>(std::move(*value));
}

template <class T>
Result<void> set(Conn& conn, std::string_view key, const T& value) {
    return set_raw(conn, key, support::json::dump(support::json::Codec<T>::encode(value)));
}

namespace detail {
void log_unread(std::string_view key, const Error& error);
}  // namespace detail

// The stored value of `key`, or `fallback` when none is stored or it cannot be read: a value that does not read
// as a T, or a database that fails. A setting the user can set again from the pages never stops the program; what
// could not be read is logged and left as it is until then.
template <class T>
T get_or(Conn& conn, std::string_view key, T fallback) {
    auto value = get<T>(conn, key);
    if (value && *value) return std::move(**value);
    if (!value) detail::log_unread(key, value.error());
    return fallback;
}

// The stored value of `key`; when none is stored, the one `make_default` makes, stored in its place. A stored value
// that does not read is logged and the default used without storing it; a database that fails is an error.
template <class T, class MakeDefault>
Result<T> get_or_init(Conn& conn, std::string_view key, MakeDefault make_default) {
    auto current = get<T>(conn, key);
    if (current && *current) return std::move(**current);
    if (!current) {
        if (current.error().kind != Error::Kind::Json) return std::unexpected(current.error());
        detail::log_unread(key, current.error());
        return make_default();
    }
    T made = make_default();
    if (auto w = set<T>(conn, key, made); !w) return std::unexpected(w.error());
    return made;
}

// This installation's id, made (UUID version 7) and stored on first use.
Result<std::string> device_id(Conn& conn);
// A new id made and stored in place of a stored one that does not read as an id.
Result<std::string> replace_device_id(Conn& conn);

}  // namespace bl_core::settings
