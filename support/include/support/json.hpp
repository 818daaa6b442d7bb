#pragma once
// Strict readers over nlohmann::ordered_json: a value of the wrong JSON type is an error, never converted.
// (nlohmann's own get<T>() turns 1.5 into 1 and -1 into 18446744073709551615.)
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/outcome.hpp"

namespace support::json {

using Json = nlohmann::ordered_json;

// Parses text as JSON; the error is the library's message. Values nested more than 128 deep are refused, and so
// is a text holding a NUL byte anywhere.
Outcome<Json> parse(std::string_view text);
// Like parse, with the same depth limit, but an object that names one key twice fails with "duplicate field
// `{key}`" instead of keeping the last value, which nlohmann does without a word. Records that another device
// wrote are read this way.
Outcome<Json> parse_unique(std::string_view text);
// Whether the text nests arrays and objects more than `levels` deep, counted in one pass without parsing. Exact
// for valid JSON; for anything else a parser that follows fails anyway.
bool nests_deeper(std::string_view text, int levels);
// Compact text, with invalid UTF-8 replaced rather than thrown on.
std::string dump(const Json& value);
// The same value's text in ASCII alone: every other character (and DEL) written as its \u escape, a pair past
// U+FFFF, as the library writes it when asked to.
std::string dump_ascii(const Json& value);

Outcome<bool> read_bool(const Json& v);
Outcome<std::int64_t> read_i64(const Json& v);
Outcome<std::uint64_t> read_u64(const Json& v);
Outcome<std::uint32_t> read_u32(const Json& v);
Outcome<std::uint16_t> read_u16(const Json& v);
Outcome<double> read_f64(const Json& v);  // any JSON number
Outcome<std::string> read_string(const Json& v);
Outcome<std::map<std::string, std::string>> read_string_map(const Json& v);
Outcome<std::vector<std::string>> read_string_list(const Json& v);

// An optional value as itself, or JSON null when absent: the form every record writes.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// How a value of type T is read from JSON and written to it, for the settings table and the commands'
// arguments alike. decode is strict (a wrong JSON type is an error, never converted); encode gives the JSON form
// written. Components add specialisations for their own records, written in field order.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
    static Outcome<bool> decode(const Json& j) { return read_bool(j); }
    static Json encode(bool v) { return v; }
};
template <>
struct Codec<std::int64_t> {
    static Outcome<std::int64_t> decode(const Json& j) { return read_i64(j); }
    static Json encode(std::int64_t v) { return v; }
};
template <>
struct Codec<std::uint64_t> {
    static Outcome<std::uint64_t> decode(const Json& j) { return read_u64(j); }
    static Json encode(std::uint64_t v) { return v; }
};
template <>
struct Codec<std::uint32_t> {
    static Outcome<std::uint32_t> decode(const Json& j) { return read_u32(j); }
    static Json encode(std::uint32_t v) { return v; }
};
template <>
struct Codec<std::uint16_t> {
    static Outcome<std::uint16_t> decode(const Json& j) { return read_u16(j); }
    static Json encode(std::uint16_t v) { return v; }
};
template <>
struct Codec<std::string> {
    static Outcome<std::string> decode(const Json& j) { return read_string(j); }
    static Json encode(const std::string& v) { return v; }
};
template <>
struct Codec<std::map<std::string, std::string>> {
    static Outcome<std::map<std::string, std::string>> decode(const Json& j) { return read_string_map(j); }
    static Json encode(const std::map<std::string, std::string>& v) { return Json(v); }
};
template <>
struct Codec<std::vector<std::string>> {
    static Outcome<std::vector<std::string>> decode(const Json& j) { return read_string_list(j); }
    static Json encode(const std::vector<std::string>& v) { return Json(v); }
};
// Written only: an absent value is written as null. Reading it back needs the plain type, so null fails.
template <class T>
struct Codec<std::optional<T>> {
    static Json encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Json(nullptr); }
};

// Field access on an object: `field` fails when the key is missing, `opt_field` reads a missing key or null
// as absent. Extra keys are ignored.
Outcome<const Json*> field(const Json& object, std::string_view key);
std::optional<const Json*> opt_field(const Json& object, std::string_view key);

}  // namespace support::json
