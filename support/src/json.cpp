#include "support/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <set>
#include <vector>

namespace support::json {

namespace {
std::string type_error(std::string_view want, const Json& v) {
    return fmt::format("invalid type: expected {}, found {}", want, v.type_name());
}

// More levels of arrays and objects than this are refused. Copying, comparing and writing a value recurse
// (and so does the library's own parser when an object of ordered keys grows), so a line of a log nested
// hundreds of thousands deep would overflow the stack.
constexpr int kMaxDepth = 128;
}  // namespace

bool nests_deeper(std::string_view text, int levels) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > levels) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

Read<Json> parse(std::string_view text) {
    if (nests_deeper(text, kMaxDepth)) return std::unexpected(std::string("recursion limit exceeded"));
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// Builds the document through nlohmann's own DOM builder while it watches the keys of every open object; the
// first repeated key stops the parse.
class UniqueKeysSax final : public nlohmann::json_sax<Json> {
public:
    explicit UniqueKeysSax(Json& out) : dom_(out, false) {}

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    bool start_object(std::size_t n) override {
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            error_ = fmt::format("duplicate field `{}`", k);
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() override {
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) override { return dom_.start_array(n); }
    bool end_array() override { return dom_.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::vector<std::set<std::string>> keys_;
    std::optional<std::string> error_;
};

}  // namespace

Read<Json> parse_unique(std::string_view text) {
    if (nests_deeper(text, kMaxDepth)) return std::unexpected(std::string("recursion limit exceeded"));
    Json out;
    UniqueKeysSax sax(out);
    try {
        Json::sax_parse(text, &sax);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (sax.error()) return std::unexpected(*sax.error());
    return out;
}

namespace {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        unsigned char c = *p;
        std::size_t left = static_cast<std::size_t>(end - p);
        auto cont = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || !cont(1)) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || !cont(1) || !cont(2)) return false;
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            if (c == 0xED && p[1] > 0x9F) return false;  // a surrogate
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
            if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
            if (c == 0xF4 && p[1] > 0x8F) return false;  // past U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

void write_string(std::string& out, std::string_view s) {
    // Text that is not UTF-8 is rare; the library's writer replaces what it cannot take.
    if (!valid_utf8(s)) {
        out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

template <class Int>
void write_integer(std::string& out, Int v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

void write(std::string& out, const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
    case Json::value_t::number_integer: write_integer(out, v.get_ref<const Json::number_integer_t&>()); return;
    case Json::value_t::number_unsigned: write_integer(out, v.get_ref<const Json::number_unsigned_t&>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const Json::string_t&>()); return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            write(out, item);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            write_string(out, key);
            out += ':';
            write(out, item);
        }
        out += '}';
        return;
    }
    default:
        // Floating-point numbers keep the library's shortest round-trip form; binary values its layout.
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

// The library's writer decodes every byte of every string through its UTF-8 state machine; this one copies the
// runs between the characters to escape, and writes the same text.
std::string dump(const Json& value) {
    std::string out;
    write(out, value);
    return out;
}

Read<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(type_error("a boolean", v));
    return v.get<bool>();
}

Read<std::int64_t> read_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(fmt::format("number {} out of range for i64", u));
        return static_cast<std::int64_t>(u);
    }
    return std::unexpected(type_error("i64", v));
}

Read<std::uint64_t> read_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0) return std::unexpected(fmt::format("invalid value: integer {}, expected u64", i));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(type_error("u64", v));
}

Read<std::uint32_t> read_u32(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
        return std::unexpected(fmt::format("invalid value: integer {}, expected u32", v.get<std::int64_t>()));
    auto u = read_u64(v);
    if (!u) return std::unexpected(u.error());
    if (*u > UINT32_MAX) return std::unexpected(fmt::format("invalid value: integer {}, expected u32", *u));
    return static_cast<std::uint32_t>(*u);
}

Read<std::uint16_t> read_u16(const Json& v) {
    auto u = read_u64(v);
    if (!u) return std::unexpected(u.error());
    if (*u > UINT16_MAX) return std::unexpected(fmt::format("invalid value: integer {}, expected u16", *u));
    return static_cast<std::uint16_t>(*u);
}

Read<double> read_f64(const Json& v) {
    if (!v.is_number()) return std::unexpected(type_error("a number", v));
    return v.get<double>();
}

Read<std::string> read_string(const Json& v) {
    if (!v.is_string()) return std::unexpected(type_error("a string", v));
    return v.get<std::string>();
}

Read<std::map<std::string, std::string>> read_string_map(const Json& v) {
    if (!v.is_object()) return std::unexpected(type_error("a map", v));
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v.items()) {
        auto s = read_string(item);
        if (!s) return std::unexpected(s.error());
        out.emplace(k, std::move(*s));
    }
    return out;
}

Read<std::vector<std::string>> read_string_list(const Json& v) {
    if (!v.is_array()) return std::unexpected(type_error("a list", v));
    std::vector<std::string> out;
    for (const auto& item : v) {
        auto s = read_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Read<const Json*> field(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::unexpected(type_error("an object", object));
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return &*it;
}

std::optional<const Json*> opt_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return &*it;
}

}  // namespace support::json
