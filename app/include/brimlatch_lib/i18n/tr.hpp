#pragma once
// The native texts of the tray menus and tooltips in the twelve UI languages. Placeholders in braces ("{version}",
// "{n}") are left for the caller to replace.
#include <string_view>

#include "brimlatch_lib/i18n/lang.hpp"

namespace brimlatch_lib::i18n {

// The text of key in lang; a key that is not in the table gives the empty text.
std::string_view tr(Lang lang, std::string_view key);

}  // namespace brimlatch_lib::i18n
