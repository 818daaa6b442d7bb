#include "framework/page_message.hpp"

#include <fmt/format.h>

namespace framework::page_message {

std::expected<support::json::Json, std::string> read_args(std::string_view json_text) {
    if (support::json::nests_deeper(json_text, kMaxArgsDepth))
        return std::unexpected(fmt::format("the arguments nest deeper than {} levels", kMaxArgsDepth));
    auto parsed = support::json::parse(json_text);
    // What the engine writes and the parser then refuses is text with a lone surrogate, which UTF-8 cannot hold.
    if (!parsed) return std::unexpected(std::string("the arguments hold text that is not valid Unicode"));
    return std::move(*parsed);
}

std::expected<std::string, std::string> read_name(std::string_view json_text) {
    auto parsed = support::json::parse(json_text);
    if (!parsed || !parsed->is_string())
        return std::unexpected(std::string(json_text.size() >= 2 ? json_text.substr(1, json_text.size() - 2) : json_text));
    return parsed->get<std::string>();
}

}  // namespace framework::page_message
