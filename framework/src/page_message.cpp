#include "framework/page_message.hpp"

#include <fmt/format.h>

namespace framework::page_message {

support::Outcome<support::json::Json> read_args(std::string_view json_text) {
    if (support::json::nests_deeper(json_text, kMaxArgsDepth))
        return std::unexpected(fmt::format("the arguments nest deeper than {} levels", kMaxArgsDepth));
    auto parsed = support::json::parse(json_text);
    // What the engine writes and the parser then refuses is text with a lone surrogate, which UTF-8 cannot hold.
    if (!parsed) return std::unexpected(std::string("the arguments hold text that is not valid Unicode"));
    return std::move(*parsed);
}

support::Outcome<std::string> read_name(std::string_view json_text) {
    auto parsed = support::json::parse(json_text);
    if (!parsed || !parsed->is_string())
        return std::unexpected(
            std::string(json_text.size() >= 2 ? json_text.substr(1, json_text.size() - 2) : json_text));
    return parsed->get<std::string>();
}

namespace {
// Characters outside ASCII, in the strings of keys and values alike.
struct Wide {
    std::size_t ascii = 0, bmp = 0, astral = 0;
    void text(std::string_view s) {
        for (unsigned char c : s) {
            if (c < 0x80) ++ascii;
            else if (c >= 0xF0) ++astral;
            else if (c >= 0xC0) ++bmp;
        }
    }
    void count(const support::json::Json& v) {
        if (v.is_string()) text(v.get_ref<const std::string&>());
        else if (v.is_object())
            for (const auto& [key, item] : v.get_ref<const support::json::Json::object_t&>()) {
                text(key);
                count(item);
            }
        else if (v.is_array())
            for (const auto& item : v) count(item);
    }
};
}  // namespace

std::string page_text(const support::json::Json& value) {
    Wide wide;
    wide.count(value);
    // An escape takes six bytes for each unit of UTF-16 that the engine would otherwise hold in two, and every
    // ASCII character takes one byte instead of two.
    const bool ascii = wide.bmp + wide.astral > 0 && 4 * wide.bmp + 8 * wide.astral <= wide.ascii;
    return ascii ? support::json::dump_ascii(value) : support::json::dump(value);
}

}  // namespace framework::page_message
