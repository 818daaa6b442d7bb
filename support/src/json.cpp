#include "support/json.hpp"
#include "support/json_sax.hpp"
#include "support/thread.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <cstring>
#include <mutex>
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

namespace {
// The library's reader takes a NUL byte for the end of the input, so `[1]\0junk` would read as `[1]` and
// whatever follows, a repeated key included, would go unseen. JSON allows no raw NUL anywhere (inside a string it
// must be escaped), so a text holding one is refused whole.
std::optional<std::string> refuse(std::string_view text) {
    if (nests_deeper(text, kMaxDepth)) return std::string("recursion limit exceeded");
    if (auto at = text.find('\0'); at != std::string_view::npos)
        return fmt::format("syntax error at byte {}: unexpected NUL byte", at + 1);
    return std::nullopt;
}
}  // namespace

Outcome<Json> parse(std::string_view text) {
    if (auto refused = refuse(text)) return std::unexpected(std::move(*refused));
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        // The library quotes the token it stopped at, which can be most of the text.
        return std::unexpected(utf8::bounded(e.what()));
    }
}

UniqueKeysDom::UniqueKeysDom(Json& out) : dom_(out, false) {}

bool UniqueKeysDom::start_object(std::size_t n) {
    keys_.emplace_back();
    ++depth_;
    return dom_.start_object(n);
}

bool UniqueKeysDom::key(string_t& k) {
    if (!keys_.back().insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    return dom_.key(k);
}

bool UniqueKeysDom::end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
}

bool UniqueKeysDom::start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
}

bool UniqueKeysDom::end_array() {
    --depth_;
    return dom_.end_array();
}


Outcome<void> sax_parse(std::string_view text, Sax& sax) {
    if (auto refused = refuse(text)) return std::unexpected(std::move(*refused));
    try {
        Json::sax_parse(text, &sax);
    } catch (const std::exception& e) {
        return std::unexpected(utf8::bounded(e.what()));
    }
    // A reader's error quotes the input too: the library's token, a repeated key.
    if (sax.error()) return std::unexpected(utf8::bounded(*sax.error()));
    return {};
}

namespace {

struct Pieces {
    std::mutex mutex;
    std::condition_variable changed;
    // The piece handed in and not yet taken by the parse, which reads the one before meanwhile.
    std::string next;
    bool waiting = false;
    std::size_t fed = 0;
    bool ended = false;  // no piece comes after those waiting
    bool done = false;   // the parse has returned
    bool deep = false;
    std::optional<std::string> refused;
};

// The parse's input, an input iterator over each piece as it is handed in; the one made without a state is the end,
// the only one it is compared with.
class PieceIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    PieceIterator() = default;
    explicit PieceIterator(Pieces& state) : state_(&state) {}

    reference operator*() const { return current_[at_]; }
    PieceIterator& operator++() {
        ++at_;
        return *this;
    }
    bool operator!=(const PieceIterator&) {
        while (at_ == current_.size())
            if (!next()) return false;
        return true;
    }

private:
    bool next() {
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return state_->waiting || state_->ended; });
            if (!state_->waiting) return false;
            current_.swap(state_->next);
            state_->waiting = false;
        }
        state_->changed.notify_all();
        at_ = 0;
        return true;
    }

    Pieces* state_ = nullptr;
    std::string current_;
    std::size_t at_ = 0;
};

// The nesting limit that sax_parse checks before it reads, checked here as the text goes by.
class DepthBound final : public nlohmann::json_sax<Json> {
public:
    DepthBound(Sax& sax, bool& deep) : sax_(sax), deep_(deep) {}

    bool null() override { return sax_.null(); }
    bool boolean(bool v) override { return sax_.boolean(v); }
    bool number_integer(number_integer_t v) override { return sax_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return sax_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return sax_.number_float(v, s); }
    bool string(string_t& v) override { return sax_.string(v); }
    bool binary(binary_t& v) override { return sax_.binary(v); }
    bool key(string_t& k) override { return sax_.key(k); }
    bool start_object(std::size_t n) override { return deeper() && sax_.start_object(n); }
    bool start_array(std::size_t n) override { return deeper() && sax_.start_array(n); }
    bool end_object() override {
        --depth_;
        return sax_.end_object();
    }
    bool end_array() override {
        --depth_;
        return sax_.end_array();
    }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) override {
        return sax_.parse_error(at, token, e);
    }

private:
    bool deeper() {
        if (++depth_ <= kMaxDepth) return true;
        deep_ = true;
        return false;
    }

    Sax& sax_;
    bool& deep_;
    int depth_ = 0;
};

// Hands a piece to the parse once it has taken the one before: false once the parse has ended.
bool hand_over(Pieces& s, std::string_view piece) {
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return !s.waiting || s.done; });
        if (s.ended || s.done) return false;
        // The library's reader would take a NUL byte for the end of the text, as in sax_parse.
        if (auto at = piece.find('\0'); at != std::string_view::npos) {
            s.refused = fmt::format("syntax error at byte {}: unexpected NUL byte", s.fed + at + 1);
            s.ended = true;
        } else {
            s.next.assign(piece);
            s.waiting = true;
            s.fed += piece.size();
        }
    }
    s.changed.notify_all();
    return !s.refused;
}

}  // namespace

Outcome<void> sax_parse_pieces(Sax& sax, const std::function<void(const Feed& feed)>& produce) {
    auto pieces = std::make_shared<Pieces>();
    auto thread = start_named(
        "bl-json-feed",
        [pieces, &produce] {
            produce([&](std::string_view piece) { return hand_over(*pieces, piece); });
            {
                std::lock_guard lock(pieces->mutex);
                pieces->ended = true;
            }
            pieces->changed.notify_all();
        },
        thread_stop());
    if (!thread) return std::unexpected(std::move(thread.error()));
    DepthBound bound(sax, pieces->deep);
    std::optional<std::string> thrown;
    try {
        Json::sax_parse(PieceIterator(*pieces), PieceIterator(), &bound);
    } catch (const std::exception& e) {
        thrown = utf8::bounded(e.what());
    }
    {
        std::lock_guard lock(pieces->mutex);
        pieces->done = true;
    }
    pieces->changed.notify_all();
    thread->join();
    if (pieces->deep) return std::unexpected(std::string("recursion limit exceeded"));
    if (pieces->refused) return std::unexpected(*pieces->refused);
    if (thrown) return std::unexpected(*thrown);
    if (sax.error()) return std::unexpected(utf8::bounded(*sax.error()));
    return {};
}

Outcome<Json> parse_unique(std::string_view text) {
    Json out;
    UniqueKeysDom sax(out);
    if (auto read = sax_parse(text, sax); !read) return std::unexpected(read.error());
    return out;
}

namespace {

// Writes a value's text twice: first only counting its bytes, then into a buffer of that size. A text grown by
// doubling touches twice its size in fresh pages, and on a loaded machine the page faults cost more than the
// writing does.
template <bool Counting>
class Writer {
public:
    explicit Writer(bool ascii, char* out = nullptr) : ascii_(ascii), out_(out) {}
    std::size_t size() const { return size_; }

    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::null: put("null"); return;
            case Json::value_t::boolean: put(v.get_ref<const Json::boolean_t&>() ? "true" : "false"); return;
            case Json::value_t::number_integer: integer(v.get_ref<const Json::number_integer_t&>()); return;
            case Json::value_t::number_unsigned: integer(v.get_ref<const Json::number_unsigned_t&>()); return;
            case Json::value_t::string: string(v.get_ref<const Json::string_t&>()); return;
            case Json::value_t::array: {
                put('[');
                bool first = true;
                for (const auto& item : v) {
                    if (!first) put(',');
                    first = false;
                    value(item);
                }
                put(']');
                return;
            }
            case Json::value_t::object: {
                put('{');
                bool first = true;
                for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
                    if (!first) put(',');
                    first = false;
                    string(key);
                    put(':');
                    value(item);
                }
                put('}');
                return;
            }
            default:
                // Floating-point numbers keep the library's shortest round-trip form; binary values its layout.
                put(v.dump(-1, ' ', ascii_, Json::error_handler_t::replace));
        }
    }

private:
    void put(char c) {
        if constexpr (!Counting) out_[size_] = c;
        ++size_;
    }
    void put(std::string_view s) {
        if constexpr (!Counting) std::memcpy(out_ + size_, s.data(), s.size());
        size_ += s.size();
    }
    void escape(unsigned unit) {
        static constexpr char hex[] = "0123456789abcdef";
        const char e[6] = {'\\', 'u', hex[unit >> 12], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF], hex[unit & 0xF]};
        put(std::string_view(e, 6));
    }

    template <class Int>
    void integer(Int v) {
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    }

    void string(std::string_view s) {
        // Text that is not UTF-8 is rare; the library's writer replaces what it cannot take.
        if (!utf8::valid(s)) {
            put(Json(std::string(s)).dump(-1, ' ', ascii_, Json::error_handler_t::replace));
            return;
        }
        put('"');
        const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
        const auto* p = begin;
        const auto* end = p + s.size();
        while (p < end) {
            const auto* run = p;
            while (p < end && !stops_[*p]) ++p;
            put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
            if (p == end) break;
            const unsigned char c = *p;
            if (c >= 0x80) {
                auto at = static_cast<std::size_t>(p - begin);
                character(utf8::next(s, at));
                p = begin + at;
                continue;
            }
            ++p;
            switch (c) {
                case '"': put("\\\""); break;
                case '\\': put("\\\\"); break;
                case '\b': put("\\b"); break;
                case '\f': put("\\f"); break;
                case '\n': put("\\n"); break;
                case '\r': put("\\r"); break;
                case '\t': put("\\t"); break;
                default: escape(c);
            }
        }
        put('"');
    }

    // One character outside ASCII as its escape, or two for one past the Basic Multilingual Plane.
    void character(char32_t cp) {
        if (cp < 0x10000) return escape(cp);
        cp -= 0x10000;
        escape(0xD800 + (cp >> 10));
        escape(0xDC00 + (cp & 0x3FF));
    }

    // The bytes that end a run of bytes copied as they are.
    static constexpr auto stops(bool ascii) {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || (ascii && c >= 0x7F);
        return table;
    }
    static constexpr std::array<bool, 256> utf8_stops = stops(false), ascii_stops = stops(true);

    bool ascii_;
    const std::array<bool, 256>& stops_ = ascii_ ? ascii_stops : utf8_stops;
    char* out_;
    std::size_t size_ = 0;
};

std::string write(const Json& value, bool ascii) {
    Writer<true> count(ascii);
    count.value(value);
    std::string out(count.size(), '\0');
    Writer<false> writer(ascii, out.data());
    writer.value(value);
    return out;
}

}  // namespace

// The library's writer decodes every byte of every string through its UTF-8 state machine; this one copies the
// runs between the characters to escape, and writes the same text.
std::string dump(const Json& value) { return write(value, false); }

std::string dump_ascii(const Json& value) { return write(value, true); }

Outcome<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(type_error("a boolean", v));
    return v.get<bool>();
}

Outcome<std::int64_t> read_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(fmt::format("number {} out of range for i64", u));
        return static_cast<std::int64_t>(u);
    }
    return std::unexpected(type_error("i64", v));
}

Outcome<std::uint64_t> read_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0) return std::unexpected(fmt::format("invalid value: integer {}, expected u64", i));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(type_error("u64", v));
}

Outcome<std::uint32_t> read_u32(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
        return std::unexpected(fmt::format("invalid value: integer {}, expected u32", v.get<std::int64_t>()));
    auto u = read_u64(v);
    if (!u) return std::unexpected(u.error());
    if (*u > UINT32_MAX) return std::unexpected(fmt::format("invalid value: integer {}, expected u32", *u));
    return static_cast<std::uint32_t>(*u);
}

Outcome<std::uint16_t> read_u16(const Json& v) {
    auto u = read_u64(v);
    if (!u) return std::unexpected(u.error());
    if (*u > UINT16_MAX) return std::unexpected(fmt::format("invalid value: integer {}, expected u16", *u));
    return static_cast<std::uint16_t>(*u);
}

Outcome<double> read_f64(const Json& v) {
    if (!v.is_number()) return std::unexpected(type_error("a number", v));
    return v.get<double>();
}

Outcome<std::string> read_string(const Json& v) {
    if (!v.is_string()) return std::unexpected(type_error("a string", v));
    return v.get<std::string>();
}

Outcome<std::map<std::string, std::string>> read_string_map(const Json& v) {
    if (!v.is_object()) return std::unexpected(type_error("a map", v));
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v.items()) {
        auto s = read_string(item);
        if (!s) return std::unexpected(s.error());
        out.emplace(k, std::move(*s));
    }
    return out;
}

Outcome<std::vector<std::string>> read_string_list(const Json& v) {
    if (!v.is_array()) return std::unexpected(type_error("a list", v));
    std::vector<std::string> out;
    for (const auto& item : v) {
        auto s = read_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Outcome<const Json*> field(const Json& object, std::string_view key) {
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
