#pragma once
// The twelve UI languages, the stored preference (automatic or one language) and the resolution of an automatic
// preference from the locale environment and the system's preferred locales.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_core/settings.hpp"
#include "support/json.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::i18n {

// The order is the column order of the native text table.
enum class Lang : std::uint8_t { En, Vi, Zh, Ja, Hi, Es, Fr, Ar, Bn, Ru, Pt, Id };
inline constexpr int kLangCount = 12;

// "en", "vi", ...
std::string_view code(Lang lang);
// Whether the language is written right to left (Arabic).
constexpr bool right_to_left(Lang lang) { return lang == Lang::Ar; }

// The language of a locale tag: the part before the first "-", "_", "." or "@", ASCII lower-cased, when it is
// one of the twelve codes. "pt_BR.UTF-8" is Pt, "zh-Hant" is Zh, "C" and "fil" are none.
std::optional<Lang> from_tag(std::string_view tag);

// Auto first, then one value per language in Lang order.
enum class LangPref : std::uint8_t { Auto, En, Vi, Zh, Ja, Hi, Es, Fr, Ar, Bn, Ru, Pt, Id };

LangPref pref_of(Lang lang);
// "auto" or the language code.
std::string_view pref_text(LangPref pref);
// Exactly the thirteen texts, case-sensitive; the error names the text and lists the expected ones.
support::Outcome<LangPref> parse_pref(std::string_view text);

// Where the locale variables come from; the real environment in the program, a table in tests.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The first of LC_ALL, LC_MESSAGES, LANGUAGE, LANG that is set, valid UTF-8 and not empty is the only variable
// read: its ":"-separated pieces come first, then the system's locales; the first piece that names a language wins.
std::optional<Lang> system_lang(const EnvLookup& env, const std::vector<std::string>& system_locales);
// The same over the process environment and the locales configured for the whole system.
std::optional<Lang> system_lang();

// The locales configured for the whole system (/etc/locale.conf, else /etc/default/locale), most preferred first.
std::vector<std::string> system_locales();

// An explicit language as it is; Auto as the environment says, English when it names none. Reads the
// environment each time, so Auto follows the running process.
Lang resolve(LangPref pref);

}  // namespace brimlatch_lib::i18n

template <>
struct support::json::Codec<brimlatch_lib::i18n::LangPref> {
    static support::Outcome<brimlatch_lib::i18n::LangPref> decode(const Json& j);
    static Json encode(brimlatch_lib::i18n::LangPref pref) { return std::string(brimlatch_lib::i18n::pref_text(pref)); }
};
