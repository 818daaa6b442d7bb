#pragma once
// Reading a page's bridge message {cmd, args} from the JSON text the page's script engine writes for each part.
// A page is outside input: whatever it sends is either taken or refused with the reason, never run in part.
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/outcome.hpp"

namespace framework::page_message {

// Arguments deeper than this are refused before they are parsed: a page must not be able to make the core
// recurse as deep as it likes.
inline constexpr int kMaxArgsDepth = 64;

// The arguments, or why they cannot be taken.
support::Outcome<support::json::Json> read_args(std::string_view json_text);

// The command name as UTF-8, or, when it holds what UTF-8 cannot carry (a lone surrogate), its escaped form as
// the error, so the call is refused under the name as sent rather than run under a part of it.
support::Outcome<std::string> read_name(std::string_view json_text);

// The JSON text of a reply or an event's payload as it goes to a page. The page's script engine holds a text in
// one byte a character only while every character is ASCII, and in two otherwise; so text that is mostly ASCII
// goes with its other characters as \u escapes, which the page's JSON.parse reads back to the same strings.
std::string page_text(const support::json::Json& value);

}  // namespace framework::page_message
