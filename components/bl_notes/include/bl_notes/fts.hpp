#pragma once
// Turns what the user typed into a full-text query.
#include <optional>
#include <string>
#include <string_view>

namespace bl_notes::fts {

// Each white-space separated word becomes a prefix phrase ("word"*), all of them required. Only letters, digits,
// combining marks, the joiners ZWJ and ZWNJ and the characters - . / : _ are kept, so the query is always well
// formed; any other character becomes a space inside the phrase, splitting the word where the index splits it.
// Words without a letter or digit are dropped. Nothing when no word is left.
std::optional<std::string> prefix_query(std::string_view text);

}  // namespace bl_notes::fts
