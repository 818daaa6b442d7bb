#pragma once
// The native texts of the tray menus and tooltips in the twelve UI languages. Placeholders in braces ("{version}",
// "{n}") are left for the caller to replace.
#include <string>
#include <string_view>

#include "brimlatch_lib/i18n/lang.hpp"

namespace brimlatch_lib::i18n {

// The text of key in lang; a key that is not in the table gives the empty text.
std::string_view tr(Lang lang, std::string_view key);

// The text with every occurrence of the placeholder ("{n}") replaced by the value.
std::string fill(std::string text, std::string_view placeholder, std::string_view value);

}  // namespace brimlatch_lib::i18n
